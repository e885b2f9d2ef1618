// The shell's page API: window.kivoShell.invoke(command, args) returns a promise of the command's
// JSON reply, or rejects with the error sentence. Events emitted by the application reach the
// callbacks given to kivoShell.event.listen.
(function () {
  'use strict';
  if (window.kivoShell) {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kivoShell;
  if (!channel) {
    return;
  }

  function invoke(command, args) {
    var message;
    try {
      message = { command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
    } catch (error) {
      return Promise.reject('Arguments de commande invalides.');
    }
    return channel.postMessage(message).then(
      function (reply) { return reply === undefined ? null : JSON.parse(reply); },
      function (error) {
        throw (error && typeof error.message === 'string') ? error.message : String(error);
      });
  }

  var listeners = new Map();

  function listen(event, callback) {
    if (typeof callback !== 'function') {
      return Promise.reject('Fonction d’écoute manquante.');
    }
    var name = String(event);
    var first = !listeners.has(name);
    if (first) {
      listeners.set(name, new Set());
    }
    listeners.get(name).add(callback);
    var registered = first ? invoke('shell:event|listen', { event: name }) : Promise.resolve(null);
    return registered.then(function () {
      return function unlisten() {
        var set = listeners.get(name);
        if (!set || !set.delete(callback) || set.size > 0) {
          return Promise.resolve(null);
        }
        listeners.delete(name);
        return invoke('shell:event|unlisten', { event: name });
      };
    }, function (error) {
      var set = listeners.get(name);
      if (set) {
        set.delete(callback);
        if (set.size === 0) {
          listeners.delete(name);
        }
      }
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke('shell:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  // Called by the shell when an event this page listens to is emitted; the payload is JSON text.
  function dispatch(event, payloadText) {
    var set = listeners.get(event);
    if (!set) {
      return;
    }
    var payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      payload = null;
    }
    Array.from(set).forEach(function (callback) {
      try {
        callback({ event: event, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  Object.defineProperty(window, 'kivoShell', {
    value: Object.freeze({
      invoke: invoke,
      event: Object.freeze({ listen: listen, emit: emit }),
      _dispatch: dispatch
    }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
