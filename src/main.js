// The launcher page: chooses what the user sees at start, checks the active server and retries
// while it is unreachable, keeps the list of servers in the drawer, and opens the platform, the
// sign-up page or the local mode through the program's commands.
//
// The page talks to the program only through window.kivoShell.invoke, taken once here. Every text
// that comes from a reply or a field is written with textContent, never as markup.
(function () {
  'use strict';

  const shell = window.kivoShell;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke.bind(shell) : null;

  const SESSION_KEY = 'kivo-duziza-desktop-auto';
  const FIRST_RETRY = 15;
  const LONGEST_RETRY = 60;

  // Script-wide state.
  let state = null;
  let autoPending = false;
  let retryDelay = FIRST_RETRY;
  let retryTimer = null;
  let countdown = null;
  let drawerOpen = false;
  let drawerOpener = null;
  let backdropTimer = null;

  const $ = (selector) => document.querySelector(selector);
  const el = {
    app: $('.kd-app'),
    net: $('[data-net]'),
    version: $('[data-version]'),
    settingsToggle: $('[data-settings-toggle]'),
    splashHost: $('[data-splash-host]'),
    cancelAuto: $('[data-cancel-auto]'),
    firstForm: $('[data-first-form]'),
    firstAddress: $('[data-first-address]'),
    firstLabel: $('[data-first-label]'),
    firstDiag: $('[data-first-diag]'),
    activeInitials: $('[data-active-initials]'),
    activeLabel: $('[data-active-label]'),
    activeHost: $('[data-active-host]'),
    status: $('.kd-status'),
    statusTitle: $('[data-status-title]'),
    statusDetail: $('[data-status-detail]'),
    recheck: $('[data-recheck]'),
    open: $('[data-open]'),
    pages: $('[data-pages]'),
    offlineHint: $('[data-offline-hint]'),
    retryLine: $('[data-retry-line]'),
    retryIn: $('[data-retry-in]'),
    openOffline: $('[data-open-offline]'),
    offlineNever: $('[data-offline-never]'),
    autoOpen: $('[data-auto-open]'),
    local: $('[data-local]'),
    openLocal: $('[data-open-local]'),
    signup: $('[data-signup]'),
    signupGo: $('[data-signup-go]'),
    signupLogin: $('[data-signup-login]'),
    signupDiag: $('[data-signup-diag]'),
    result: $('[data-result]'),
    backdrop: $('.kd-backdrop'),
    drawer: $('#server-settings'),
    drawerResult: $('[data-drawer-result]'),
    serverList: $('[data-server-list]'),
    serverForm: $('[data-server-form]'),
    server: $('[data-server]'),
    serverLabel: $('[data-server-label]'),
    probe: $('[data-probe]'),
    test: $('[data-test]'),
    diag: $('[data-diag]'),
  };

  // ------------------------------------------------------------ helpers

  // A synchronous throw of the shell becomes a refusal like any other.
  function call(command, args) {
    return new Promise((resolve) => resolve(invoke(command, args || {})));
  }

  // A refusal arrives as the French sentence itself or as an Error carrying it.
  function refusalText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function hostOf(address) {
    try {
      return new URL(address).host;
    } catch (_) {
      return address == null ? '' : String(address);
    }
  }

  // The address of a server, its host or an IP literal, is no name and has no initials.
  function isAddressLabel(label, url) {
    if (!label) return true;
    if (label === url) return true;
    try {
      const parsed = new URL(url);
      if (label === parsed.host || label === parsed.hostname) return true;
    } catch (_) {
      // An address that does not parse is compared as it is written.
    }
    return /^(\d{1,3}(\.\d{1,3}){3}|\[[0-9a-f:.]+\])(:\d+)?$/i.test(label);
  }

  // Initials of a server's label; the neutral mark for a server listed under its address.
  function avatarOf(server) {
    const label = (server.label || '').trim();
    return initials(isAddressLabel(label, server.url) ? '' : label);
  }

  function initials(label) {
    const words = (label || 'K')
      .replace(/[^\p{L}\p{Nd} ]/gu, ' ')
      .trim()
      .split(/\s+/)
      .filter(Boolean)
      .slice(0, 2);
    const text = words.map((word) => Array.from(word)[0]).join('').toUpperCase();
    return text || 'K';
  }

  const dateFormat = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short', year: 'numeric' });

  function ago(seconds) {
    if (!seconds) return 'jamais vérifié';
    const elapsed = Math.max(0, Math.floor(Date.now() / 1000) - seconds);
    if (elapsed < 60) return 'à l’instant';
    if (elapsed < 3600) return 'il y a ' + Math.round(elapsed / 60) + ' min';
    if (elapsed < 86400) return 'il y a ' + Math.round(elapsed / 3600) + ' h';
    return dateFormat.format(new Date(seconds * 1000));
  }

  // The message line is the last element of a page taller than the window, and the drawer covers
  // it while open: a message is brought into view (scrolling only, so the focus stays on the
  // control that caused it), and the open drawer shows it too.
  function say(text) {
    const message = text || '';
    el.result.textContent = message;
    if (drawerOpen) showDrawerMessage(message);
    if (message) el.result.scrollIntoView({ block: 'nearest' });
  }

  function showDrawerMessage(message) {
    el.drawerResult.textContent = message;
    el.drawerResult.hidden = !message;
  }

  function view(name) {
    document.body.dataset.view = name;
  }

  function currentView() {
    return document.body.dataset.view;
  }

  function activeProfile() {
    if (!state || !Array.isArray(state.servers)) return null;
    return state.servers.find((server) => server.url === state.active) || null;
  }

  function offlineReady() {
    const profile = activeProfile();
    return Boolean(profile && profile.last_opened);
  }

  function nameOf(server) {
    return server.label || hostOf(server.url);
  }

  function hasServers() {
    return Boolean(state && Array.isArray(state.servers) && state.servers.length > 0);
  }

  function writeVersion() {
    el.version.textContent = 'v' + state.version + ' · ' + state.os;
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setButtons(buttons, disabled) {
    for (const button of buttons) button.disabled = disabled;
  }

  // Nothing holds the keyboard focus: WebKit drops it from a button that is disabled or removed.
  function focusLost() {
    const focused = document.activeElement;
    return !focused || focused === document.body || focused === document.documentElement;
  }

  // Runs the work with the buttons disabled; the one that held the focus gets it back once they
  // are enabled again, unless the user went elsewhere meanwhile.
  async function whileBusy(buttons, work) {
    const pressed = buttons.find((button) => button === document.activeElement) || null;
    setButtons(buttons, true);
    try {
      return await work();
    } finally {
      setButtons(buttons, false);
      if (pressed && (focusLost() || document.activeElement === pressed)) pressed.focus();
    }
  }

  // ------------------------------------------------------------ network pill

  function showNetwork() {
    const offline = !navigator.onLine;
    el.net.classList.toggle('is-offline', offline);
    el.net.querySelector('span').textContent = offline ? 'Hors connexion' : 'Réseau disponible';
  }

  // ------------------------------------------------------------ status and retries

  // A probe sentence may begin with the status title itself ("Serveur injoignable. Vérifiez…"):
  // the detail then keeps only what the title does not already say.
  function detailAfter(title, detail) {
    const text = detail || '';
    if (!text.startsWith(title)) return text;
    const rest = text.slice(title.length);
    const separator = /^\s*(?:[.:;,!]\s*|$)/u.exec(rest);
    if (!separator) return text;
    const tail = rest.slice(separator[0].length);
    return tail.charAt(0).toUpperCase() + tail.slice(1);
  }

  function setStatus(kind, title, detail) {
    el.status.dataset.status = kind;
    el.statusTitle.textContent = title;
    el.statusDetail.textContent = detailAfter(title, detail);
    const unavailable = kind === 'degraded' || kind === 'down';
    el.offlineHint.hidden = !unavailable;
    const ready = offlineReady();
    el.openOffline.hidden = !ready;
    el.offlineNever.hidden = ready;
  }

  function stopCountdown() {
    if (countdown !== null) clearInterval(countdown);
    countdown = null;
  }

  // The hint promises an automatic retry only while one is actually pending.
  function cancelRetry() {
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
    stopCountdown();
    el.retryLine.hidden = true;
  }

  // A check that ends while a retry is pending overlapped with the check that scheduled it: that
  // retry already stands for this round, and the delay must not double a second time.
  function scheduleRetry() {
    if (retryTimer !== null) return;
    cancelRetry();
    const delay = retryDelay;
    let left = delay;
    el.retryIn.textContent = 'dans ' + left + ' s';
    el.retryLine.hidden = false;
    countdown = setInterval(() => {
      left = Math.max(0, left - 1);
      el.retryIn.textContent = 'dans ' + left + ' s';
    }, 1000);
    retryTimer = setTimeout(() => {
      retryTimer = null;
      stopCountdown();
      checkActive();
    }, delay * 1000);
    retryDelay = Math.min(retryDelay * 2, LONGEST_RETRY);
  }

  // Answers whether the active server is available; opens the platform when an automatic opening
  // waits for a successful check.
  async function checkActive() {
    cancelRetry();
    setStatus('checking', 'Vérification de la connexion…', hostOf(state.active));
    let result;
    try {
      result = await call('check_active');
    } catch (error) {
      setStatus('down', 'Vérification impossible', refusalText(error));
      return false;
    }
    if (result.web_ok && result.backend_ok) {
      // A success ends the cycle, also a retry scheduled by an overlapping check that failed.
      cancelRetry();
      retryDelay = FIRST_RETRY;
      setStatus('ok', 'Serveur disponible', result.message);
      try {
        state = await call('desktop_state');
      } catch (error) {
        say(refusalText(error));
      }
      renderHome();
      if (autoPending) {
        autoPending = false;
        await openPlatform('home', true);
      }
      return true;
    }
    if (result.web_ok) {
      setStatus('degraded', 'Service de données indisponible', result.message);
    } else {
      setStatus('down', navigator.onLine ? 'Serveur injoignable' : 'Ce PC est hors connexion', result.message);
    }
    scheduleRetry();
    return false;
  }

  // ------------------------------------------------------------ views

  function renderHome() {
    const profile = activeProfile();
    if (!profile) return;
    const name = nameOf(profile);
    el.activeLabel.textContent = name;
    el.activeHost.textContent = profile.url + (profile.last_ok
      ? ' · dernière connexion réussie : ' + ago(profile.last_ok)
      : ' · connexion jamais vérifiée');
    el.activeInitials.textContent = avatarOf(profile);
    el.autoOpen.checked = Boolean(state.auto_open);
    el.open.querySelector('span').textContent = state.platform_open ? 'Revenir à la plateforme' : 'Ouvrir la plateforme';
  }

  function showHome() {
    view('home');
    renderHome();
    checkActive();
  }

  // The program may have changed the active server meanwhile (a server that waited for the
  // platform window to close): the drawer, open or not, is redrawn from the new state too.
  async function refresh() {
    state = await call('desktop_state');
    writeVersion();
    renderServers();
    if (hasServers()) showHome();
    else view('first');
  }

  // The launcher is shown again: it starts at its top, without the messages of its last showing.
  function freshShowing() {
    say('');
    window.scrollTo(0, 0);
  }

  async function openPlatform(key, automatic) {
    try {
      await call('open_platform', { target: key });
    } catch (error) {
      say(refusalText(error));
      view('home');
      return false;
    }
    say(automatic ? 'KIVO Duziza ouvert automatiquement. Cette fenêtre reste disponible pour changer de serveur.' : '');
    return true;
  }

  async function automaticOpening() {
    view('splash');
    const profile = activeProfile();
    el.splashHost.textContent = (profile && profile.label) || hostOf(state.active);
    autoPending = true;
    if (await checkActive()) return;
    view('home');
    renderHome();
    // "Rester sur cet écran" during the check cancels the opening, the offline one too.
    if (autoPending && offlineReady()) {
      autoPending = false;
      if (await openPlatform('home', true)) {
        say('Serveur injoignable : KIVO Duziza est ouvert hors connexion. Vos documents seront synchronisés à son retour.');
      }
    }
  }

  function alreadyTried() {
    let tried = false;
    try {
      tried = window.sessionStorage.getItem(SESSION_KEY) === '1';
      window.sessionStorage.setItem(SESSION_KEY, '1');
    } catch (_) {
      tried = false;
    }
    return tried;
  }

  async function start() {
    showNetwork();
    if (!invoke) {
      view('first');
      say('Ouvrez cet écran dans KIVO Duziza.');
      for (const control of document.querySelectorAll('button, input')) control.disabled = true;
      return;
    }
    state = await call('desktop_state');
    writeVersion();
    if (state.os !== 'macOS') {
      const hint = $('[data-open] kbd');
      if (hint) hint.textContent = 'Ctrl+O';
    }
    if (!hasServers()) {
      view('first');
      setTimeout(() => el.firstAddress.focus(), 50);
      return;
    }
    const tried = alreadyTried();
    if (state.auto_open && !state.platform_open && !state.local_open && !tried) {
      await automaticOpening();
      return;
    }
    showHome();
  }

  // ------------------------------------------------------------ diagnostics

  const STEP_TEXTS = [
    'Adresse valide et sécurisée (HTTPS)',
    'Serveur Web KIVO joignable',
    'Service de données (Backend) disponible',
  ];

  function renderDiag(list, result) {
    list.hidden = false;
    list.replaceChildren();
    const states = [
      result.address_ok ? 'ok' : 'bad',
      !result.address_ok ? 'skip' : result.web_ok ? 'ok' : 'bad',
      !result.web_ok ? 'skip' : result.backend_ok ? 'ok' : 'bad',
    ];
    STEP_TEXTS.forEach((text, index) => {
      const item = make('li', '', text);
      item.dataset.state = states[index];
      list.append(item);
    });
    list.append(make('li', 'is-summary', result.message || ''));
    showVerdict(list);
  }

  // The verdict lies below the button that asked for it, possibly below the fold of the window
  // or of the drawer's scrolling body: it is scrolled into view there, the focus left in place.
  function showVerdict(list) {
    list.scrollIntoView({ block: 'nearest' });
  }

  function pendingDiag(list) {
    list.hidden = false;
    list.replaceChildren(...STEP_TEXTS.map((text) => make('li', '', text)));
    showVerdict(list);
  }

  function refusedDiag(error) {
    return { address_ok: false, web_ok: false, backend_ok: false, message: refusalText(error) };
  }

  // Answers null when nothing was registered, else the registration: its diagnostic and whether
  // the server became the active one. While the platform window shows another server the program
  // registers without switching (a reply without the key comes from a program that always
  // switches); the program keeps the server waiting until that window has closed.
  function testAndSave(address, label, list, buttons) {
    return whileBusy(buttons, async () => {
      pendingDiag(list);
      let reply;
      try {
        reply = await call('save_server', { address: address, label: label });
      } catch (error) {
        const diagnostic = refusedDiag(error);
        renderDiag(list, diagnostic);
        return { saved: false, diagnostic: diagnostic };
      }
      const diagnostic = reply.diagnostic;
      renderDiag(list, diagnostic);
      if (!diagnostic.address_ok || !diagnostic.web_ok || !diagnostic.backend_ok) return { saved: false, diagnostic: diagnostic };
      state = reply.state;
      const activated = reply.activated !== false;
      return { saved: true, activated: activated, diagnostic: diagnostic };
    });
  }

  const WAITS_FOR_PLATFORM = 'Serveur enregistré. Il sera utilisé une fois la plateforme fermée.';
  // The platform window keeps the server it shows when that server is removed.
  const REMOVED_WHILE_OPEN = 'Serveur retiré de ce PC. La plateforme ouverte reste sur ce serveur jusqu’à sa fermeture ; ';
  const NEXT_AFTER_REMOVAL = 'un autre serveur enregistré sera ensuite utilisé.';
  const NONE_AFTER_REMOVAL = 'ajoutez ensuite un serveur pour vous reconnecter.';

  // ------------------------------------------------------------ drawer

  function openDrawer() {
    if (!drawerOpen) {
      const focused = document.activeElement;
      drawerOpener = focused && focused !== document.body && !el.drawer.contains(focused) ? focused : null;
    }
    renderServers();
    showDrawerMessage('');
    if (backdropTimer !== null) clearTimeout(backdropTimer);
    backdropTimer = null;
    drawerOpen = true;
    // A modal dialog: the page behind it takes no focus, no click and is hidden from assistive
    // technologies until the drawer closes.
    el.app.inert = true;
    el.backdrop.hidden = false;
    requestAnimationFrame(() => {
      if (drawerOpen) el.drawer.classList.add('is-open');
    });
    el.drawer.setAttribute('aria-hidden', 'false');
    el.settingsToggle.setAttribute('aria-expanded', 'true');
    setTimeout(() => {
      if (drawerOpen) el.server.focus();
    }, 120);
  }

  // Keyboard focus left in the hidden drawer goes back to the control that opened it, or to the
  // toggle when that control is gone or was none.
  function returnFocus() {
    const opener = drawerOpener;
    drawerOpener = null;
    const focused = document.activeElement;
    if (focused && focused !== document.body && !el.drawer.contains(focused)) return;
    const usable = opener && opener.isConnected && !opener.disabled && opener.getClientRects().length > 0;
    (usable ? opener : el.settingsToggle).focus();
  }

  function closeDrawer() {
    drawerOpen = false;
    el.app.inert = false;
    returnFocus();
    el.drawer.classList.remove('is-open');
    el.drawer.setAttribute('aria-hidden', 'true');
    el.settingsToggle.setAttribute('aria-expanded', 'false');
    if (backdropTimer !== null) clearTimeout(backdropTimer);
    backdropTimer = setTimeout(() => {
      backdropTimer = null;
      el.backdrop.hidden = true;
    }, 220);
  }

  // Tab and Shift+Tab go round the open drawer's controls.
  function keepFocusInDrawer(event) {
    const controls = Array.from(el.drawer.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
      .filter((node) => node.tabIndex >= 0 && !node.disabled && node.getClientRects().length > 0);
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    const focused = document.activeElement;
    const inside = el.drawer.contains(focused) && focused !== el.drawer;
    if (event.shiftKey && (!inside || focused === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || focused === last)) {
      event.preventDefault();
      first.focus();
    }
  }

  // Redraws the list. A control of the list that held the focus is replaced by the same control
  // of the same server's row, or by the nearest control left where that row was, so that the
  // keyboard keeps its place.
  function renderServers() {
    const list = el.serverList;
    const focused = document.activeElement;
    const row = list.contains(focused) ? focused.closest('.kd-srv') : null;
    const place = row && {
      url: row.dataset.url,
      action: focused.dataset.action,
      index: Array.from(list.children).indexOf(row),
    };
    list.replaceChildren();
    if (!hasServers()) {
      list.append(make('p', 'kd-servers__empty', 'Aucun serveur enregistré.'));
    } else {
      for (const server of state.servers) list.append(serverRow(server));
    }
    if (place) focusInList(place);
  }

  function focusInList(place) {
    const rows = Array.from(el.serverList.querySelectorAll('.kd-srv'));
    const same = rows.find((row) => row.dataset.url === place.url);
    const row = same || rows[Math.min(place.index, rows.length - 1)];
    if (!row) {
      el.server.focus();
      return;
    }
    const target = (same && row.querySelector('[data-action="' + place.action + '"]')) || row.querySelector('button');
    target.focus();
  }

  function serverRow(server) {
    const active = server.url === state.active;
    const name = nameOf(server);
    const row = make('div', active ? 'kd-srv is-active' : 'kd-srv');
    row.dataset.url = server.url;
    row.append(make('span', 'kd-srv__avatar', avatarOf(server)));

    const text = make('div', 'kd-srv__text');
    let line;
    if (active) {
      line = server.last_ok ? 'Actif · vérifié ' + ago(server.last_ok) : 'Actif · jamais vérifié';
    } else if (!server.last_ok) {
      line = 'Jamais vérifié';
    } else {
      line = 'Vérifié ' + ago(server.last_ok);
      if (server.last_latency_ms) line += ' · ' + server.last_latency_ms + ' ms';
    }
    text.append(make('strong', '', name), make('small', '', server.url), make('small', '', line));
    row.append(text);

    const actions = make('div', 'kd-srv__actions');
    if (!active) {
      const use = make('button', 'kd-btn is-small is-ghost', 'Utiliser');
      use.type = 'button';
      use.dataset.action = 'use';
      use.addEventListener('click', () => useServer(server.url));
      actions.append(use);
    }

    const edit = make('button', 'kd-icon', '✎');
    edit.type = 'button';
    edit.dataset.action = 'edit';
    edit.title = 'Modifier';
    edit.setAttribute('aria-label', 'Modifier ' + name);
    edit.addEventListener('click', () => {
      el.server.value = server.url;
      el.serverLabel.value = server.label || '';
      el.server.focus();
    });

    const remove = make('button', 'kd-icon', '🗑');
    remove.type = 'button';
    remove.dataset.action = 'remove';
    remove.title = 'Retirer';
    remove.setAttribute('aria-label', 'Retirer ' + name);
    let disarmTimer = null;
    const disarm = () => {
      if (disarmTimer !== null) clearTimeout(disarmTimer);
      disarmTimer = null;
      delete remove.dataset.confirm;
      remove.textContent = '🗑';
      remove.title = 'Retirer';
      remove.setAttribute('aria-label', 'Retirer ' + name);
    };
    remove.addEventListener('click', async () => {
      if (remove.dataset.confirm !== '1') {
        remove.dataset.confirm = '1';
        remove.textContent = '?';
        remove.title = 'Cliquer de nouveau pour confirmer';
        remove.setAttribute('aria-label', 'Appuyer de nouveau pour retirer ' + name);
        disarmTimer = setTimeout(disarm, 3000);
        return;
      }
      disarm();
      await removeServer(server.url);
    });
    actions.append(edit, remove);
    row.append(actions);
    return row;
  }

  async function useServer(url) {
    if (state.platform_open) {
      say('Fermez d’abord la fenêtre de la plateforme pour changer de serveur.');
      return;
    }
    try {
      state = await call('select_server', { url: url });
    } catch (error) {
      say(refusalText(error));
      return;
    }
    renderServers();
    showHome();
  }

  async function removeServer(url) {
    try {
      state = await call('remove_server', { url: url });
    } catch (error) {
      say(refusalText(error));
      return;
    }
    renderServers();
    // Removed while the platform window showed it: the program keeps it active until that window
    // closes, and the home view still leads back to the platform.
    const keptOpen = state.platform_open && state.active === url;
    if (hasServers() || keptOpen) showHome();
    else view('first');
    if (keptOpen) say(REMOVED_WHILE_OPEN + (hasServers() ? NEXT_AFTER_REMOVAL : NONE_AFTER_REMOVAL));
  }

  // ------------------------------------------------------------ module information

  function applyModuleInfo(info) {
    const name = info && info.name;
    if (name && name !== 'KIVO Duziza') {
      document.title = name;
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
      for (const node of nodes) {
        if (node.nodeValue.includes('KIVO Duziza')) node.nodeValue = node.nodeValue.split('KIVO Duziza').join(name);
      }
      // Accessible names stand for the texts they name, and are renamed with them.
      for (const node of document.body.querySelectorAll('[aria-label], [title], [alt]')) {
        for (const attribute of ['aria-label', 'title', 'alt']) {
          const value = node.getAttribute(attribute);
          if (value && value.includes('KIVO Duziza')) node.setAttribute(attribute, value.split('KIVO Duziza').join(name));
        }
      }
    }
    for (const entry of (info && info.pages) || []) {
      const [key, label] = entry;
      if (key === 'home') continue;
      const tile = make('button', 'kd-tile');
      tile.type = 'button';
      tile.append(make('b', '', '›'), make('span', '', label));
      tile.addEventListener('click', () => openPlatform(key, false));
      el.pages.append(tile);
    }
  }

  const SIGNUP_FAILED = 'Le serveur des comptes personnels ne répond pas. Réessayez plus tard ou continuez sans compte.';

  function applySignup(info) {
    const server = info && info.open_server;
    if (!server) return;
    const label = info.name + ' — compte personnel';
    el.signup.hidden = false;
    el.signupGo.addEventListener('click', async () => {
      const registered = await testAndSave(server, label, el.signupDiag, [el.signupGo]);
      if (!registered.saved) {
        say(SIGNUP_FAILED);
        return;
      }
      // The sign-up page would open in the platform window of the server it shows.
      if (!registered.activated) {
        showHome();
        say(WAITS_FOR_PLATFORM);
        return;
      }
      let message = 'Inscription ouverte : adresse, code reçu par e-mail, puis mot de passe.';
      try {
        await call('open_signup');
      } catch (error) {
        message = refusalText(error);
      }
      showHome();
      say(message);
    });
    el.signupLogin.addEventListener('click', async () => {
      const registered = await testAndSave(server, label, el.signupDiag, [el.signupLogin]);
      if (!registered.saved) {
        say(SIGNUP_FAILED);
        return;
      }
      if (!registered.activated) {
        showHome();
        say(WAITS_FOR_PLATFORM);
        return;
      }
      const opened = await openPlatform('home', true);
      showHome();
      // A refused opening keeps its own sentence on the message line.
      if (opened) say('Connectez-vous avec votre adresse e-mail et votre mot de passe.');
    });
  }

  // ------------------------------------------------------------ events

  function attachHandlers() {
    el.settingsToggle.addEventListener('click', () => {
      if (drawerOpen) closeDrawer();
      else openDrawer();
    });
    for (const closer of document.querySelectorAll('[data-drawer-close]')) closer.addEventListener('click', closeDrawer);

    el.cancelAuto.addEventListener('click', () => {
      autoPending = false;
      showHome();
    });
    el.recheck.addEventListener('click', () => {
      retryDelay = FIRST_RETRY;
      checkActive();
    });
    el.open.addEventListener('click', () => openPlatform('home', false));
    el.openOffline.addEventListener('click', () => openPlatform('home', false));

    el.autoOpen.addEventListener('change', async () => {
      const enabled = el.autoOpen.checked;
      try {
        state = await call('set_auto_open', { enabled: enabled });
      } catch (error) {
        say(refusalText(error));
        return;
      }
      say(enabled ? 'KIVO Duziza s’ouvrira automatiquement au prochain démarrage.' : 'Cet écran s’affichera au prochain démarrage.');
    });

    el.openLocal.addEventListener('click', async () => {
      try {
        await call('open_local');
      } catch (error) {
        say(refusalText(error));
      }
    });

    el.probe.addEventListener('click', () => whileBusy([el.probe], async () => {
      pendingDiag(el.diag);
      try {
        renderDiag(el.diag, await call('probe_server', { address: el.server.value }));
      } catch (error) {
        renderDiag(el.diag, refusedDiag(error));
      }
    }));

    el.serverForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const registered = await testAndSave(el.server.value, el.serverLabel.value, el.diag, [el.test, el.probe]);
      if (!registered.saved) {
        say(('Serveur non enregistré. ' + (registered.diagnostic.message || '')).trim());
        // The message band above the drawer's body took some of its height.
        showVerdict(el.diag);
        return;
      }
      el.server.value = '';
      el.serverLabel.value = '';
      renderServers();
      showHome();
      say(registered.activated ? 'Serveur vérifié et enregistré sur ce PC.' : WAITS_FOR_PLATFORM);
    });

    el.firstForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = el.firstForm.querySelector('button[type="submit"]');
      const registered = await testAndSave(el.firstAddress.value, el.firstLabel.value, el.firstDiag, [button]);
      if (!registered.saved) return;
      // The platform window still shows a removed server: the new one waits for it to close.
      if (!registered.activated) {
        showHome();
        say(WAITS_FOR_PLATFORM);
        return;
      }
      say('Serveur vérifié et enregistré. Ouverture de KIVO Duziza…');
      await openPlatform('home', true);
      showHome();
    });

    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        if (drawerOpen) closeDrawer();
        return;
      }
      // WebKitGTK gives Shift+Tab to the page as the key "Unidentified" with the code "Tab".
      if ((event.key === 'Tab' || event.code === 'Tab') && drawerOpen) {
        keepFocusInDrawer(event);
        return;
      }
      if ((event.ctrlKey || event.metaKey) && (event.key === 'o' || event.key === 'O') && currentView() === 'home') {
        event.preventDefault();
        openPlatform('home', false);
      }
    });

    window.addEventListener('online', () => {
      showNetwork();
      if (currentView() === 'home') {
        retryDelay = FIRST_RETRY;
        checkActive();
      }
    });
    window.addEventListener('offline', showNetwork);
  }

  // ------------------------------------------------------------ functions the program calls

  // Called when the program shows the launcher from its menu: the platform or local window may
  // have opened or closed since the page last read the state, so the drawer (and the home view
  // behind it) start from a fresh one.
  window.showServerSettings = function showServerSettings() {
    if (!state) return;
    freshShowing();
    call('desktop_state').then((loaded) => {
      state = loaded;
      writeVersion();
      if (currentView() === 'home') renderHome();
      openDrawer();
    }, (error) => {
      openDrawer();
      say(refusalText(error));
    });
  };

  window.refreshDesktopState = function refreshDesktopState() {
    if (!state) return;
    freshShowing();
    refresh().catch((error) => say(refusalText(error)));
  };

  // ------------------------------------------------------------ loading

  attachHandlers();
  if (invoke) {
    call('desktop_state').then((loaded) => {
      el.local.hidden = !(loaded && loaded.local_available);
    }, () => {});
    call('module_info').then(applyModuleInfo, () => {});
    call('module_info').then(applySignup, () => {});
  }
  start().catch((error) => {
    view('first');
    say(refusalText(error));
  });
})();
