// The updater component's page API. Pages are granted none of its commands; a call answers the
// shell's refusal.
(function () {
  'use strict';
  var shell = window.kivoShell;
  if (!shell) {
    return;
  }
  Object.defineProperty(window, 'kivoUpdater', {
    value: Object.freeze({
      check: function (options) { return shell.invoke('updater|check', options || {}); }
    }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
