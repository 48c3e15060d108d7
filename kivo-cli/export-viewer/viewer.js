// The archive viewer: reads the envelope inline in this page, asks for the
// password of an encrypted archive, then shows the vaults, their folders and
// items. It loads nothing: everything it needs is in the file.
'use strict';

(function () {
  const READABLE_VERSION = 1;
  const ROW_HEIGHT = 44;
  const $ = (id) => document.getElementById(id);

  // ---- envelope ----

  // JSON.parse, except that an integer beyond what a JavaScript number holds
  // exactly is read as the text of its digits (a timestamp's seconds may be
  // any 64-bit value, 9223372036854775807 among them). Where the engine hands
  // a reviver each value's source text, the digits come from there; elsewhere
  // such integers outside the text's strings are quoted before it is parsed.
  const LONG_INTEGER = /(?<![\w.+\-])-?\d{16,}(?![\w.])/g;
  const keepsSource = JSON.parse('1', (key, value, context) => context !== undefined && context.source === '1');

  function isLongInteger(text) {
    return /^-?\d+$/.test(text) && !Number.isSafeInteger(Number(text));
  }

  function parseJson(text) {
    if (keepsSource) {
      return JSON.parse(text, (key, value, context) =>
        typeof value === 'number' && !Number.isSafeInteger(value) && isLongInteger(context.source) ? context.source : value);
    }
    LONG_INTEGER.lastIndex = 0;
    if (!LONG_INTEGER.test(text)) return JSON.parse(text);
    const parts = [];
    let at = 0;
    while (at < text.length) {
      const open = text.indexOf('"', at);
      const between = text.slice(at, open < 0 ? text.length : open);
      parts.push(between.replace(LONG_INTEGER, (digits) => isLongInteger(digits) ? '"' + digits + '"' : digits));
      if (open < 0) break;
      let close = open;
      for (;;) {  // the first quote after `open` that no backslash escapes
        close = text.indexOf('"', close + 1);
        if (close < 0) return JSON.parse(text);  // not JSON: the parser says why
        let backslashes = 0;
        while (text[close - 1 - backslashes] === '\\') backslashes++;
        if (backslashes % 2 === 0) break;
      }
      parts.push(text.slice(open, close + 1));
      at = close + 1;
    }
    return JSON.parse(parts.join(''));
  }

  function readEnvelope() {
    const text = $('kivo-archive').textContent;
    const envelope = parseJson(text);
    if (envelope.format !== 'kivo-archive') throw new Error('This file does not hold an archive.');
    if (!(envelope.version >= 1 && envelope.version <= READABLE_VERSION)) {
      throw new Error('This archive has format version ' + envelope.version + '; this viewer reads versions 1 to ' +
        READABLE_VERSION + '.');
    }
    return envelope;
  }

  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  async function deriveKey(password, kdf) {
    if (kdf.name !== 'argon2id' || kdf.version !== 19) throw new Error('Unknown key derivation ' + kdf.name);
    const bytes = await hashwasm.argon2id({
      password: new TextEncoder().encode(password),
      salt: fromBase64(kdf.salt),
      parallelism: kdf.parallelism,
      iterations: kdf.iterations,
      memorySize: kdf.memory_kib,
      hashLength: kdf.key_length,
      outputType: 'binary',
    });
    try {
      return await crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, ['decrypt']);
    } finally {
      bytes.fill(0);
    }
  }

  // The data of an encrypted envelope, or null when the password is wrong.
  async function decryptData(envelope, password) {
    if (envelope.cipher.name !== 'aes-256-gcm') throw new Error('Unknown cipher ' + envelope.cipher.name);
    const key = await deriveKey(password, envelope.kdf);
    const blob = fromBase64(envelope.ciphertext);
    const n = envelope.cipher.nonce_length;
    let plain;
    try {
      plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: blob.subarray(0, n), tagLength: envelope.cipher.tag_length * 8 }, key, blob.subarray(n));
    } catch (e) {
      return null;
    }
    const text = new TextDecoder('utf-8', { fatal: true }).decode(plain);
    new Uint8Array(plain).fill(0);
    return parseJson(text);
  }

  // ---- TOTP ----

  function base32Decode(text) {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    const clean = text.toUpperCase().replace(/[\s=-]/g, '');
    const out = [];
    let bits = 0;
    let value = 0;
    for (const c of clean) {
      const v = alphabet.indexOf(c);
      if (v < 0) return null;
      value = (value << 5) | v;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.push((value >>> bits) & 0xff);
      }
    }
    return out.length ? new Uint8Array(out) : null;
  }

  function parseTotp(uri) {
    let secret = uri.trim();
    let algorithm = 'SHA-1';
    let digits = 6;
    let period = 30;
    if (/^otpauth:/i.test(secret)) {
      let url;
      try {
        url = new URL(secret);
      } catch (e) {
        return null;
      }
      const p = url.searchParams;
      secret = p.get('secret') || '';
      const a = (p.get('algorithm') || 'SHA1').toUpperCase();
      algorithm = { SHA1: 'SHA-1', SHA256: 'SHA-256', SHA512: 'SHA-512' }[a];
      if (!algorithm) return null;
      if (p.get('digits')) digits = parseInt(p.get('digits'), 10);
      if (p.get('period')) period = parseInt(p.get('period'), 10);
      if (!(digits >= 1 && digits <= 10) || !(period >= 1)) return null;
    }
    const key = base32Decode(secret);
    return key ? { key, algorithm, digits, period } : null;
  }

  async function totpCode(totp, nowSeconds) {
    const counter = Math.floor(nowSeconds / totp.period);
    const message = new Uint8Array(8);
    new DataView(message.buffer).setUint32(0, Math.floor(counter / 0x100000000));
    new DataView(message.buffer).setUint32(4, counter >>> 0);
    const key = await crypto.subtle.importKey('raw', totp.key, { name: 'HMAC', hash: totp.algorithm }, false, ['sign']);
    const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, message));
    const offset = mac[mac.length - 1] & 0x0f;
    const binary = ((mac[offset] & 0x7f) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
    return String(binary % Math.pow(10, totp.digits)).padStart(totp.digits, '0');
  }

  // ---- the fields of each kind ----

  // [label, key, type]; type: text, secret, multiline, secret-multiline.
  const KIND_FIELDS = {
    login: [['Email', 'email'], ['Username', 'username'], ['Password', 'password', 'secret']],
    credit_card: [['Cardholder name', 'cardholder_name'], ['Card type', 'card_type'], ['Number', 'number', 'secret'],
      ['Verification number', 'verification_number', 'secret'], ['Expiration date', 'expiration_date'],
      ['PIN', 'pin', 'secret']],
    ssh_key: [['Private key', 'private_key', 'secret-multiline'], ['Public key', 'public_key', 'multiline']],
    wifi: [['SSID', 'ssid'], ['Password', 'password', 'secret'], ['Security', 'security']],
  };
  const IDENTITY_GROUPS = [
    ['Personal details', [['Full name', 'full_name'], ['Email', 'email'], ['Phone number', 'phone_number'],
      ['First name', 'first_name'], ['Middle name', 'middle_name'], ['Last name', 'last_name'],
      ['Birthdate', 'birthdate'], ['Gender', 'gender']], 'extra_personal_details'],
    ['Address', [['Organization', 'organization'], ['Street address', 'street_address'],
      ['ZIP or postal code', 'zip_or_postal_code'], ['City', 'city'], ['State or province', 'state_or_province'],
      ['Country or region', 'country_or_region'], ['Floor', 'floor'], ['County', 'county']], 'extra_address_details'],
    ['Contact', [['Social security number', 'social_security_number', 'secret'],
      ['Passport number', 'passport_number', 'secret'], ['License number', 'license_number', 'secret'],
      ['Website', 'website'], ['X handle', 'x_handle'], ['Second phone number', 'second_phone_number'],
      ['LinkedIn', 'linkedin'], ['Reddit', 'reddit'], ['Facebook', 'facebook'], ['Yahoo', 'yahoo'],
      ['Instagram', 'instagram']], 'extra_contact_details'],
    ['Work', [['Company', 'company'], ['Job title', 'job_title'], ['Personal website', 'personal_website'],
      ['Work phone number', 'work_phone_number'], ['Work email', 'work_email']], 'extra_work_details'],
  ];
  const KIND_NAMES = { note: 'Note', login: 'Login', alias: 'Alias', credit_card: 'Credit card',
    identity: 'Identity', ssh_key: 'SSH key', wifi: 'Wi-Fi', custom: 'Custom' };

  // ---- state ----

  const state = {
    data: null,
    entries: [],      // {item, vault, search}
    byScope: null,    // scope key -> entries
    scope: 'all',
    query: '',
    shown: [],
    selected: null,
    timers: [],
  };

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : v);
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function searchText(item) {
    const urls = (item.content && item.content.urls) || [];
    return [item.title, item.note, ...urls].join('\n').toLowerCase();
  }

  function index(data) {
    state.data = data;
    state.entries = [];
    state.byScope = new Map([['all', []], ['shared', []], ['trash', []]]);
    const add = (key, entry) => {
      if (!state.byScope.has(key)) state.byScope.set(key, []);
      state.byScope.get(key).push(entry);
    };
    data.vaults.forEach((vault, v) => {
      const folderIds = new Set(vault.folders.map((f) => f.id));
      const parent = new Map(vault.folders.map((f) => [f.id, f.parent_id]));
      for (const item of vault.items) {
        const entry = { item, vault, search: searchText(item) };
        state.entries.push(entry);
        add('all', entry);
        add('vault:' + v, entry);
        if (item.state === 'trashed') add('trash', entry);
        // An item counts in its folder and every folder above it.
        let f = item.folder_id;
        while (f && folderIds.has(f)) {
          add('folder:' + v + ':' + f, entry);
          f = parent.get(f);
        }
      }
    });
    for (const item of data.shared_items) {
      const entry = { item, vault: null, search: searchText(item) };
      state.entries.push(entry);
      add('all', entry);
      add('shared', entry);
      if (item.state === 'trashed') add('trash', entry);
    }
  }

  function count(key) {
    return (state.byScope.get(key) || []).length;
  }

  // ---- sidebar ----

  function scopeRow(key, label, extra) {
    return el('div', { class: 'scope' + (state.scope === key ? ' selected' : ''), 'data-scope': key,
      onclick: () => selectScope(key) }, el('span', { class: 'name' }, label),
    el('span', { class: 'count' }, count(key)), extra);
  }

  function folderTree(v, vault, parentId) {
    const children = vault.folders.filter((f) => (f.parent_id || null) === parentId)
      .sort((a, b) => a.name.localeCompare(b.name));
    if (!children.length) return null;
    return el('ul', {}, ...children.map((f) => el('li', { class: 'folder', 'data-folder': f.name },
      scopeRow('folder:' + v + ':' + f.id, f.name), folderTree(v, vault, f.id))));
  }

  function renderSidebar() {
    const list = el('ul', {}, el('li', {}, scopeRow('all', 'All items')));
    state.data.vaults.forEach((vault, v) => {
      list.append(el('li', { class: 'vault', 'data-vault': vault.name }, scopeRow('vault:' + v, vault.name),
        folderTree(v, vault, null)));
    });
    if (state.data.shared_items.length) list.append(el('li', {}, scopeRow('shared', 'Shared with me')));
    if (count('trash')) list.append(el('li', {}, scopeRow('trash', 'Trash')));
    $('sidebar').replaceChildren(list);
  }

  function selectScope(key) {
    state.scope = key;
    renderSidebar();
    refreshList();
  }

  // ---- item list (only the rows in view are in the page) ----

  function refreshList() {
    const terms = state.query.toLowerCase().split(/\s+/).filter(Boolean);
    const pool = state.byScope.get(state.scope) || [];
    state.shown = terms.length ? pool.filter((e) => terms.every((t) => e.search.includes(t))) : pool.slice();
    state.shown.sort((a, b) => (b.item.pinned - a.item.pinned) || a.item.title.localeCompare(b.item.title));
    $('stats').textContent = state.shown.length + ' of ' + state.entries.length + ' items';
    $('stats').dataset.query = state.query;
    $('list-spacer').style.height = state.shown.length * ROW_HEIGHT + 'px';
    $('list').scrollTop = 0;
    renderRows();
  }

  function itemSubtitle(item) {
    const c = item.content || {};
    return c.username || c.email || (c.urls && c.urls[0]) || item.alias_email || KIND_NAMES[item.kind] || '';
  }

  function renderRows() {
    const list = $('list');
    const first = Math.max(0, Math.floor(list.scrollTop / ROW_HEIGHT) - 5);
    const last = Math.min(state.shown.length, Math.ceil((list.scrollTop + list.clientHeight) / ROW_HEIGHT) + 5);
    const rows = [];
    for (let i = first; i < last; i++) {
      const entry = state.shown[i];
      const item = entry.item;
      rows.push(el('div', { class: 'row' + (state.selected === entry ? ' selected' : ''), style: 'top:' + i * ROW_HEIGHT + 'px',
        'data-title': item.title, onclick: () => showItem(entry) },
      el('div', { class: 'title' }, item.title || '(untitled)',
        item.pinned ? el('span', { class: 'badge' }, 'Pinned') : null,
        item.state === 'trashed' ? el('span', { class: 'badge trashed' }, 'Trashed') : null),
      el('div', { class: 'sub' }, itemSubtitle(item))));
    }
    $('list-spacer').replaceChildren(...rows);
  }

  // ---- item detail ----

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      const area = el('textarea', {}, text);
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
  }

  function field(label, value, type) {
    if (value === undefined || value === null || value === '') return null;
    const secret = type === 'secret' || type === 'secret-multiline';
    const shown = el('span', { class: 'value' }, secret ? '••••••••' : value);
    const actions = el('span', { class: 'actions' });
    if (secret) {
      let revealed = false;
      const button = el('button', { class: 'reveal', type: 'button', onclick: () => {
        revealed = !revealed;
        shown.textContent = revealed ? value : '••••••••';
        button.textContent = revealed ? 'Hide' : 'Reveal';
      } }, 'Reveal');
      actions.append(button);
    }
    actions.append(el('button', { class: 'copy', type: 'button', onclick: () => copyText(value) }, 'Copy'));
    return el('div', { class: 'field', 'data-field': label }, el('span', { class: 'label' }, label), shown, actions);
  }

  function totpField(label, uri) {
    if (!uri) return null;
    const totp = parseTotp(uri);
    if (!totp) return field(label, uri, 'secret');
    const code = el('span', { class: 'value' }, '······');
    const left = el('span', { class: 'left' });
    let current = '';
    const tick = async () => {
      const now = Date.now() / 1000;
      current = await totpCode(totp, now);
      code.textContent = current;
      left.textContent = Math.ceil(totp.period - (now % totp.period)) + ' s';
    };
    tick();
    state.timers.push(setInterval(tick, 1000));
    return el('div', { class: 'field totp', 'data-field': label }, el('span', { class: 'label' }, label), code,
      el('span', { class: 'actions' }, left, el('button', { class: 'copy', type: 'button', onclick: () => copyText(current) }, 'Copy')));
  }

  // A date the browser can show, else the number of seconds as it is stored
  // (a Date beyond some 275,000 years from 1970 is no date at all; seconds
  // beyond a number's exact range come as their digits, see parseJson).
  function timestampText(seconds) {
    const date = new Date(Number(seconds) * 1000);
    return Number.isNaN(date.getTime()) ? String(seconds) : date.toISOString();
  }

  // {name, content: {type, value | uri | unix_seconds}}
  function extraField(f) {
    const c = f.content || {};
    if (c.type === 'totp') return totpField(f.name, c.uri);
    if (c.type === 'timestamp') return field(f.name, timestampText(c.unix_seconds));
    return field(f.name, c.value, c.type === 'hidden' ? 'secret' : 'text');
  }

  function group(title, rows) {
    const kept = rows.filter(Boolean);
    return kept.length ? [el('h3', {}, title), ...kept] : [];
  }

  function sections(list) {
    return (list || []).flatMap((s) => group(s.name, s.fields.map(extraField)));
  }

  function humanSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1024 / 1024).toFixed(1) + ' MiB';
  }

  function attachmentRow(file) {
    const download = () => {
      const blob = new Blob([fromBase64(file.data)], { type: file.mime_type || 'application/octet-stream' });
      const url = URL.createObjectURL(blob);
      const a = el('a', { href: url, download: file.name });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    };
    return el('div', { class: 'field attachment', 'data-attachment': file.name }, el('span', { class: 'label' }, file.name),
      el('span', { class: 'value' }, (file.mime_type || '') + ', ' + humanSize(file.size)),
      el('span', { class: 'actions' }, el('button', { class: 'download', type: 'button', onclick: download }, 'Download')));
  }

  function contentRows(item) {
    const c = item.content || {};
    const out = [];
    if (item.kind === 'identity') {
      for (const [title, fields, extra] of IDENTITY_GROUPS) {
        out.push(...group(title, [...fields.map(([l, k, t]) => field(l, c[k], t)), ...(c[extra] || []).map(extraField)]));
      }
      out.push(...sections(c.extra_sections));
      return out;
    }
    const rows = (KIND_FIELDS[item.kind] || []).map(([l, k, t]) => field(l, c[k], t));
    if (item.kind === 'login') {
      (c.urls || []).forEach((u, i) => rows.push(field(c.urls.length > 1 ? 'Website ' + (i + 1) : 'Website', u)));
      rows.push(totpField('TOTP', c.totp_uri));
      for (const p of c.passkeys || []) rows.push(field('Passkey', [p.rp_name || p.domain, p.user_name].filter(Boolean).join(' — ')));
    }
    if (item.kind === 'alias') rows.push(field('Alias address', item.alias_email));
    out.push(...group(KIND_NAMES[item.kind] || item.kind, rows));
    out.push(...sections(c.sections));
    return out;
  }

  function folderPath(vault, folderId) {
    const names = [];
    const byId = new Map(vault.folders.map((f) => [f.id, f]));
    let f = byId.get(folderId);
    while (f) {
      names.unshift(f.name);
      f = byId.get(f.parent_id);
    }
    return names;
  }

  function showItem(entry) {
    state.timers.forEach(clearInterval);
    state.timers = [];
    state.selected = entry;
    renderRows();
    const item = entry.item;
    const where = entry.vault ? [entry.vault.name, ...folderPath(entry.vault, item.folder_id)].join(' / ') : 'Shared with me';
    const files = item.attachments || [];
    $('detail').replaceChildren(
      el('h2', { class: 'item-title' }, item.title || '(untitled)',
        item.pinned ? el('span', { class: 'badge' }, 'Pinned') : null,
        item.state === 'trashed' ? el('span', { class: 'badge trashed' }, 'Trashed') : null),
      el('div', { class: 'where' }, KIND_NAMES[item.kind] + ' · ' + where),
      ...contentRows(item),
      ...group('Note', [field('Note', item.note, 'multiline')]),
      ...group('Custom fields', (item.extra_fields || []).map(extraField)),
      ...(files.length ? [el('h3', {}, 'Attachments'), ...files.map(attachmentRow)] : []),
      ...group('Details', [field('Created', item.create_time), field('Modified', item.modify_time), field('Item ID', item.id)]));
  }

  // ---- start ----

  function show(data) {
    index(data);
    $('unlock').hidden = true;
    $('app').hidden = false;
    renderSidebar();
    refreshList();
    if (!state.shown.length) $('detail').replaceChildren(el('p', { class: 'empty' }, 'This archive holds no items.'));
    let pending = 0;
    $('search').addEventListener('input', (e) => {
      clearTimeout(pending);
      pending = setTimeout(() => {
        state.query = e.target.value;
        refreshList();
      }, 60);
    });
    $('list').addEventListener('scroll', () => requestAnimationFrame(renderRows));
    requestAnimationFrame(() => {
      window.kivoArchiveRendered = performance.now();
    });
  }

  function fail(message) {
    const notice = $('notice');
    notice.textContent = message;
    notice.hidden = false;
  }

  function askPassword(envelope) {
    const form = $('unlock');
    const input = $('password');
    const message = $('unlock-message');
    form.hidden = false;
    input.focus();
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const password = input.value;
      input.value = '';
      if (!password) {
        message.textContent = 'Enter the archive password.';
        return;
      }
      $('unlock-button').disabled = true;
      message.textContent = 'Opening…';
      try {
        const data = await decryptData(envelope, password);
        if (data === null) {
          message.textContent = 'Wrong password: the archive could not be opened.';
          input.focus();
          return;
        }
        message.textContent = '';
        show(data);
      } catch (err) {
        message.textContent = 'The archive could not be opened: ' + err.message;
      } finally {
        $('unlock-button').disabled = false;
      }
    });
  }

  try {
    const envelope = readEnvelope();
    if (envelope.encrypted) askPassword(envelope);
    else show(envelope.data);
  } catch (err) {
    fail(err.message);
  }
})();
