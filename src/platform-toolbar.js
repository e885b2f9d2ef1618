(function () {
  'use strict';
  var shell = window.KIVODesktopShell;
  var route = shell && shell.settingsRoute ? shell.settingsRoute : '/__kivo_desktop_server_settings__';

  function mount() {
    if (document.getElementById('kivo-desktop-server')) return;
    var panel = document.querySelector('.kivo-app__menu-panel');
    var link = document.createElement('a');
    link.id = 'kivo-desktop-server';
    link.href = route;
    link.textContent = 'Connexion serveur…';
    if (panel) {
      panel.insertBefore(link, panel.lastElementChild);
      return;
    }
    link.setAttribute('style', 'position:fixed;right:12px;bottom:12px;z-index:2000;border:1px solid #cbd0dd;border-radius:20px;padding:6px 12px;color:#0b2545;background:#fff;font:600 12px system-ui;text-decoration:none');
    document.body.appendChild(link);
  }

  if (document.readyState === 'complete') mount();
  else window.addEventListener('load', mount, { once: true });
})();
