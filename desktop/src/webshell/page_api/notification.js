// The notification component's page API. Pages are granted none of its commands; a call answers
// the shell's refusal.
(function () {
  'use strict';
  var shell = window.kivoShell;
  if (!shell) {
    return;
  }
  Object.defineProperty(window, 'kivoNotification', {
    value: Object.freeze({
      isPermissionGranted: function () { return shell.invoke('notification|is-permission-granted', {}); },
      requestPermission: function () { return shell.invoke('notification|request-permission', {}); },
      sendNotification: function (options) { return shell.invoke('notification|notify', { options: options }); }
    }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
