// The deep-link component's page API: the links given at start. Pages are granted none of its
// commands; a call answers the shell's refusal.
(function () {
  'use strict';
  var shell = window.kivoShell;
  if (!shell) {
    return;
  }
  Object.defineProperty(window, 'kivoDeepLink', {
    value: Object.freeze({
      getCurrent: function () { return shell.invoke('deep-link|get-current', {}); },
      onOpenUrl: function (callback) {
        return shell.event.listen('deep-link://new-url', function (event) { callback(event.payload); });
      }
    }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
