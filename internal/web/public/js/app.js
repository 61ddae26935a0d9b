// The script of Velkor's three pages. The shared shell comes first (theme,
// language table, safe markup, requests, toasts, the user box), then the
// functions of the main page, the settings page and the login page; each page
// starts from its own entry point, chosen by the "data-page" of its <body>.
'use strict';

// ---------------------------------------------------------------------------
// Shared shell
// ---------------------------------------------------------------------------

const OP_RESUME = 'resume';
const OP_PAUSE = 'pause';
const OP_KEEP_RUNNING = 'keep_running';
const TASK_TYPE_TIMED = 'timed';
const TASK_TYPE_KEEP_RUNNING = 'keep_running';
const DEFAULT_CHECK_INTERVAL_MINUTES = 5;

// The language table, one row per key: the key, then its zh, en and ja texts.
const LANGS = ['zh', 'en', 'ja'];
const I18N_ROWS = [
  ['app_name', 'Velkor', 'Velkor', 'Velkor'],
  ['loading', '加载中...', 'Loading...', '読み込み中...'],
  ['save', '保存', 'Save', '保存'],
  ['cancel', '取消', 'Cancel', 'キャンセル'],
  ['delete', '删除', 'Delete', '削除'],
  ['edit', '编辑', 'Edit', '編集'],
  ['refresh', '刷新', 'Refresh', '更新'],
  ['back', '返回', 'Back', '戻る'],
  ['logout', '退出', 'Log out', 'ログアウト'],
  ['settings', '设置', 'Settings', '設定'],
  ['control_center', '控制中心', 'Control Center', 'コントロールセンター'],
  ['login_subtitle', '按计划恢复、暂停或保持运行你的应用', 'Resume, pause or keep your apps running on a schedule',
    'アプリの再開・一時停止・常時稼働をスケジュールで'],
  ['login_with_lazycat', '使用懒猫账号登录', 'Sign in with LazyCat', 'LazyCatでログイン'],
  ['login_hint', '登录后即可管理你的应用和定时任务', 'Sign in to manage your applications and schedules',
    'ログインするとアプリとスケジュールを管理できます'],
  ['installed_apps', '已安装应用', 'Installed Apps', 'インストール済みアプリ'],
  ['no_apps', '暂无应用', 'No applications', 'アプリがありません'],
  ['no_apps_hint', '没有找到可以管理的已安装应用', 'No installed applications to manage were found',
    '管理できるインストール済みアプリが見つかりません'],
  ['resume_app', '恢复', 'Resume', '再開'],
  ['pause_app', '暂停', 'Pause', '一時停止'],
  ['status_running', '运行中', 'Running', '実行中'],
  ['status_paused', '已暂停', 'Paused', '一時停止中'],
  ['status_stopped', '已停止', 'Stopped', '停止'],
  ['status_starting', '恢复中', 'Resuming', '再開中'],
  ['status_stopping', '休眠中', 'Pausing', '一時停止処理中'],
  ['status_error', '异常', 'Error', 'エラー'],
  ['multi_instance', '多实例', 'Multi-instance', 'マルチインスタンス'],
  ['scheduled_tasks', '定时任务', 'Scheduled Tasks', 'スケジュール'],
  ['new_task', '新建任务', 'New Task', '新規タスク'],
  ['no_schedules', '暂无定时任务', 'No scheduled tasks', 'スケジュールがありません'],
  ['no_schedules_hint', '点击“新建任务”创建第一个定时任务', 'Click "New Task" to create your first schedule',
    '「新規タスク」から最初のスケジュールを作成しましょう'],
  ['task_name', '任务名称', 'Task name', 'タスク名'],
  ['task_name_placeholder', '例如：每晚暂停影音服务', 'e.g. Pause the media server at night', '例：夜間にメディアサーバーを停止'],
  ['select_app', '应用', 'Application', 'アプリ'],
  ['select_app_placeholder', '请选择应用', 'Select an application', 'アプリを選択'],
  ['task_type', '任务类型', 'Task type', 'タスクの種類'],
  ['task_type_timed', '定时执行', 'Timed', '定時実行'],
  ['task_type_keep_running', '保持运行', 'Keep running', '常時稼働'],
  ['operation', '操作', 'Operation', '操作'],
  ['operation_resume', '恢复', 'Resume', '再開'],
  ['operation_pause', '暂停', 'Pause', '一時停止'],
  ['operation_keep_running', '保持运行', 'Keep running', '常時稼働'],
  ['exec_time', '执行时间', 'Time', '実行時刻'],
  ['repeat_days', '重复', 'Repeat on', '繰り返し'],
  ['check_interval', '检查间隔', 'Check interval', 'チェック間隔'],
  ['interval_unit_minutes', '分钟', 'min', '分'],
  ['monitor_every', '每 {minutes} 分钟检查', 'Check every {minutes} min', '{minutes}分ごとに確認'],
  ['monitor_disabled', '监控已停用', 'Monitoring off', '監視停止中'],
  ['days', ['日', '一', '二', '三', '四', '五', '六'], ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'],
    ['日', '月', '火', '水', '木', '金', '土']],
  ['system_config', '系统配置', 'System Config', 'システム設定'],
  ['push_notification', '推送通知', 'Push Notifications', 'プッシュ通知'],
  ['serverchan_sendkey', 'Server酱 SendKey', 'ServerChan SendKey', 'ServerChan SendKey'],
  ['sendkey_placeholder', '输入你的 SendKey', 'Enter your SendKey', 'SendKeyを入力'],
  ['sendkey_hint', 'SendKey 可在 Server酱 获取：', 'Get your SendKey from ServerChan:', 'SendKeyはServerChanで取得できます：'],
  ['mcp_tokens', 'MCP 访问令牌', 'MCP Access Tokens', 'MCPアクセストークン'],
  ['mcp_token_name', '令牌名称', 'Token name', 'トークン名'],
  ['mcp_token_name_placeholder', '例如：Claude Desktop', 'e.g. Claude Desktop', '例：Claude Desktop'],
  ['mcp_token_hint', 'AI 助手凭令牌访问 MCP 端点 /mcp，令牌只在创建时显示一次。',
    'AI agents reach the MCP endpoint /mcp with a token; a token is shown only once, when it is created.',
    'AIエージェントはトークンでMCPエンドポイント /mcp にアクセスします。トークンは作成時に一度だけ表示されます。'],
  ['mcp_lazycat_hint', '懒猫微服上的其他应用可以访问', 'Other apps on the LazyCat platform can call',
    'LazyCat上の他のアプリは'],
  ['mcp_lazycat_ticket_hint', '，使用平台的用户票据即可，无需令牌。', 'with the platform\'s user ticket instead of a token.',
    'をプラットフォームのユーザーチケットで呼び出せます（トークン不要）。'],
  ['create_token', '创建令牌', 'Create token', 'トークンを作成'],
  ['existing_tokens', '已有令牌', 'Existing tokens', '既存のトークン'],
  ['new_token_once', '新令牌（只显示这一次，请立即复制）', 'New token (shown only this once; copy it now)',
    '新しいトークン（表示はこの一度だけです。今すぐコピーしてください）'],
  ['no_tokens', '暂无令牌', 'No tokens yet', 'トークンはありません'],
  ['created_at', '创建于', 'Created', '作成'],
  ['last_used', '最近使用', 'Last used', '最終使用'],
  ['never_used', '从未使用', 'Never used', '未使用'],
  ['revoked', '已吊销', 'Revoked', '失効済み'],
  ['revoke', '吊销', 'Revoke', '失効'],
  ['copy', '复制', 'Copy', 'コピー'],
  ['enable_notify', '启用通知', 'Enable notifications', '通知を有効にする'],
  ['enable_notify_desc', '任务执行后把结果推送到手机', 'Push the outcome of each execution to your phone',
    '実行結果をスマートフォンに通知します'],
  ['notify_on_success', '成功时通知', 'Notify on success', '成功時に通知'],
  ['notify_on_success_desc', '任务执行成功时推送', 'Send a push when an execution succeeds', '実行が成功したときに通知します'],
  ['notify_on_failure', '失败时通知', 'Notify on failure', '失敗時に通知'],
  ['notify_on_failure_desc', '任务执行失败时推送', 'Send a push when an execution fails', '実行が失敗したときに通知します'],
  ['save_settings', '保存设置', 'Save settings', '設定を保存'],
  ['send_test', '发送测试', 'Send test', 'テスト送信'],
  ['about', '关于', 'About', 'このアプリについて'],
  ['version', '版本', 'Version', 'バージョン'],
  ['about_desc', '按计划恢复、暂停或保持运行懒猫微服上的应用，并把结果推送到手机。',
    'Resumes, pauses or keeps running the apps of your LazyCat server on a schedule and pushes the outcome to your phone.',
    'LazyCatサーバーのアプリをスケジュールで再開・一時停止・常時稼働させ、結果をスマートフォンに通知します。'],
  ['toast_save_success', '设置已保存', 'Settings saved', '設定を保存しました'],
  ['toast_save_failed', '保存失败', 'Save failed', '保存に失敗しました'],
  ['toast_test_sent', '测试通知已发送', 'Test notification sent', 'テスト通知を送信しました'],
  ['toast_send_failed', '发送失败', 'Sending failed', '送信に失敗しました'],
  ['token_created', '令牌已创建', 'Token created', 'トークンを作成しました'],
  ['token_create_failed', '创建令牌失败', 'Token creation failed', 'トークンの作成に失敗しました'],
  ['token_revoked', '令牌已吊销', 'Token revoked', 'トークンを失効させました'],
  ['token_revoke_failed', '吊销令牌失败', 'Revoking the token failed', 'トークンの失効に失敗しました'],
  ['confirm_revoke_token', '确定吊销这个令牌吗？使用它的客户端将无法再访问。',
    'Revoke this token? Clients that use it will lose access.',
    'このトークンを失効させますか？使用中のクライアントはアクセスできなくなります。'],
  ['copied', '已复制', 'Copied', 'コピーしました'],
  ['copy_failed', '无法复制，请手动复制', 'Could not copy; please copy it by hand', 'コピーできませんでした。手動でコピーしてください'],
  ['toast_task_created', '任务已创建', 'Task created', 'タスクを作成しました'],
  ['toast_task_updated', '任务已更新', 'Task updated', 'タスクを更新しました'],
  ['toast_task_deleted', '任务已删除', 'Task deleted', 'タスクを削除しました'],
  ['toast_app_resumed', '正在恢复应用...', 'Resuming the application...', 'アプリを再開しています...'],
  ['toast_app_paused', '正在暂停应用...', 'Pausing the application...', 'アプリを一時停止しています...'],
  ['toast_load_failed', '加载失败', 'Failed to load', '読み込みに失敗しました'],
  ['toast_select_day', '请至少选择一天', 'Please select at least one day', '少なくとも1日を選択してください'],
  ['toast_interval_invalid', '检查间隔至少 1 分钟', 'Check interval must be at least 1 minute',
    'チェック間隔は1分以上にしてください'],
  ['confirm_delete', '确定删除这个任务吗？', 'Delete this task?', 'このタスクを削除しますか？'],
  ['next_run', '下次执行', 'Next run', '次回実行'],
  ['countdown_prefix', '将在', 'in', ''],
  ['countdown_suffix', '后执行', '', '後に実行'],
  ['countdown_days', '天', 'd', '日'],
  ['countdown_hours', '时', 'h', '時間'],
  ['countdown_minutes', '分', 'm', '分'],
  ['countdown_seconds', '秒', 's', '秒'],
  ['countdown_now', '即将执行...', 'Starting soon...', 'まもなく実行...'],
  ['countdown_disabled', '已禁用', 'Disabled', '無効'],
];

/** i18n[lang][key]: the rows above by language, all with the same keys in the same order. */
const i18n = Object.fromEntries(LANGS.map((lang, column) =>
  [lang, Object.fromEntries(I18N_ROWS.map((row) => [row[0], row[column + 1]]))]));

// The value of "lang" on <html>, so that the browser picks fitting CJK glyphs.
const HTML_LANG = { zh: 'zh-CN', en: 'en', ja: 'ja' };

let currentLang = 'zh';

/** Local storage, which a browser may refuse (private modes, disabled storage). */
function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not stored: the choice lasts for this page only.
  }
}

function getTheme() {
  const stored = readStorage('theme');
  if (stored === 'dark' || stored === 'light') return stored;
  return window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

/** Sets the theme on the root element; `store` keeps it for later visits. */
function setTheme(theme, store) {
  document.documentElement.setAttribute('data-theme', theme);
  if (store) writeStorage('theme', theme);
  for (const icon of document.querySelectorAll('.theme-toggle i')) {
    icon.className = theme === 'dark' ? 'ri-sun-line' : 'ri-moon-line';
  }
}

function toggleTheme() {
  setTheme(document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light', true);
}

function getLang() {
  const stored = readStorage('lang');
  if (stored !== null && Object.hasOwn(i18n, stored)) return stored;
  const browser = (navigator.language || '').split('-')[0];
  return Object.hasOwn(i18n, browser) ? browser : 'zh';
}

function t(key) {
  if (Object.hasOwn(i18n[currentLang], key)) return i18n[currentLang][key];
  if (Object.hasOwn(i18n.zh, key)) return i18n.zh[key];
  return key;
}

/** t(key) with every "{name}" replaced by values[name]. */
function tf(key, values) {
  return String(t(key)).replace(/\{(\w+)\}/g, (whole, name) =>
    (Object.hasOwn(values, name) ? String(values[name]) : whole));
}

function applyTranslations() {
  document.documentElement.lang = HTML_LANG[currentLang];
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
}

// What a page rebuilds after the language changed (set by its entry point).
let onLanguageChanged = null;

function setLang(lang) {
  if (!Object.hasOwn(i18n, lang)) return;
  currentLang = lang;
  writeStorage('lang', lang);
  applyTranslations();
  if (onLanguageChanged) onLanguageChanged();
}

/** Marks the page's language selector with the current language. */
function setLanguageSelector() {
  const select = document.getElementById('langSelect');
  if (select) select.value = currentLang;
}

// Safe markup: html`...` escapes every interpolated value unless it is itself
// the result of html`...`; arrays are joined. Server and user texts reach the
// page only through it (or as textContent), never as markup.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

class SafeHTML {
  constructor(text) {
    this.text = text;
  }
}

function markup(value) {
  if (value instanceof SafeHTML) return value.text;
  if (Array.isArray(value)) return value.map(markup).join('');
  if (value === null || value === undefined || value === false) return '';
  return escapeHTML(value);
}

function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += markup(values[i]) + strings[i + 1];
  return new SafeHTML(out);
}

function setHTML(element, safe) {
  element.innerHTML = safe.text;
}

function toElement(safe) {
  const template = document.createElement('template');
  template.innerHTML = safe.text;
  return template.content.firstElementChild;
}

function emptyState(icon, title, hint, compact = false) {
  return html`<div class="empty-state${compact ? ' compact' : ''}"><i class="${icon}"></i>
    <div class="empty-title">${title}</div>${hint ? html`<div class="empty-hint">${hint}</div>` : ''}</div>`;
}

function spinner() {
  return html`<div class="loading-state"><span class="spinner"></span></div>`;
}

/**
 * One REST call. The reply counts as ok only with a success status and a JSON
 * body (the sign-in page that a redirect leads to is no JSON); `data` is the
 * parsed body or null.
 */
async function requestJSON(method, url, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return { ok: false, status: 0, data: null, problem: e };
  }
  let data = null;
  let problem = null;
  try {
    data = await res.json();
  } catch (e) {
    problem = e;
  }
  return { ok: res.ok && data !== null, status: res.status, data, problem };
}

/** The "error" text of a failed reply, else `fallback`. */
function replyError(reply, fallback) {
  const text = reply.data && typeof reply.data === 'object' ? reply.data.error : undefined;
  return typeof text === 'string' && text !== '' ? text : fallback;
}

const TOAST_ICONS = {
  success: 'ri-checkbox-circle-fill',
  error: 'ri-error-warning-fill',
  warning: 'ri-alert-fill',
  info: 'ri-information-fill',
};

function showToast(message, type = 'info') {
  const kind = Object.hasOwn(TOAST_ICONS, type) ? type : 'info';
  let container = document.getElementById('toastContainer');
  if (!container) {
    container = toElement(html`<div id="toastContainer" class="toast-container"></div>`);
    document.body.appendChild(container);
  }
  const toast = toElement(html`<div class="toast toast-${kind}" role="status">
    <i class="${TOAST_ICONS[kind]}"></i><span class="toast-message">${message}</span></div>`);
  container.appendChild(toast);
  setTimeout(() => {
    toast.classList.add('toast-out');
    setTimeout(() => toast.remove(), 300);
  }, 3000);
}

async function loadUserInfo() {
  let res;
  try {
    res = await fetch('/api/userinfo', { headers: { Accept: 'application/json' } });
  } catch (e) {
    console.warn('user info:', e);
    return;
  }
  if (!res.ok) return;
  let info;
  try {
    info = await res.json();
  } catch (e) {
    console.warn('user info: the reply is not JSON', e);
    return;
  }
  const avatar = document.getElementById('userAvatar');
  const name = document.getElementById('userName');
  const role = document.getElementById('userRole');
  if (avatar) {
    if (info.avatar) {
      setHTML(avatar, html`<img src="${info.avatar}" alt="">`);
    } else {
      const first = info.name ? Array.from(String(info.name))[0].toUpperCase() : 'U';
      avatar.textContent = first;
    }
  }
  if (name) name.textContent = info.name || info.userId || '';
  if (role) role.textContent = info.userRole || 'USER';
}

/** The shell of every page: theme button, translations, then the page itself. */
function startPage(entry) {
  setTheme(document.documentElement.getAttribute('data-theme') || getTheme(), false);
  for (const button of document.querySelectorAll('.theme-toggle')) button.addEventListener('click', toggleTheme);
  const select = document.getElementById('langSelect');
  if (select) select.addEventListener('change', () => setLang(select.value));
  applyTranslations();
  entry();
}

// The theme is set before the page is drawn (this script runs in <head>).
currentLang = getLang();
setTheme(getTheme(), false);
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
  const stored = readStorage('theme');
  if (stored !== 'dark' && stored !== 'light') setTheme(e.matches ? 'dark' : 'light', true);
});

// ---------------------------------------------------------------------------
// Main page: applications and schedules
// ---------------------------------------------------------------------------

let apps = [];
let schedules = [];
let currentEditingScheduleId = null;
let countdownTimer = null;

function pad2(n) {
  return String(n).padStart(2, '0');
}

async function loadApps() {
  const grid = document.getElementById('appsGrid');
  setHTML(grid, spinner());
  const reply = await requestJSON('GET', '/api/apps');
  if (!reply.ok || !Array.isArray(reply.data)) {
    apps = [];
    setHTML(grid, emptyState('ri-error-warning-line', t('toast_load_failed')));
  } else {
    apps = reply.data;
    renderApps();
  }
  updateAppSelector();
}

function renderApps() {
  const grid = document.getElementById('appsGrid');
  if (apps.length === 0) {
    setHTML(grid, emptyState('ri-apps-2-line', t('no_apps'), t('no_apps_hint')));
    return;
  }
  setHTML(grid, html`${apps.map(appCard)}`);
}

function appCard(app) {
  const running = app.instanceStatus === 'Status_Running';
  const icon = app.icon
    ? html`<img src="${app.icon}" alt="${app.title}" loading="lazy">`
    : html`<i class="ri-apps-2-line"></i>`;
  const action = running
    ? html`<button type="button" class="btn btn-danger btn-sm" data-action="pause">
        <i class="ri-pause-fill"></i><span>${t('pause_app')}</span></button>`
    : html`<button type="button" class="btn btn-primary btn-sm" data-action="resume">
        <i class="ri-play-fill"></i><span>${t('resume_app')}</span></button>`;
  return html`<div class="app-card" data-id="${app.appId}">
    <div class="app-icon">${icon}</div>
    <div class="app-info">
      <div class="app-title"><span class="app-name">${app.title}</span>${
        app.version ? html`<span class="app-version">v${app.version}</span>` : ''}${
        app.multiInstance ? html`<span class="badge">${t('multi_instance')}</span>` : ''}</div>
      <div class="app-id">${app.appId}</div>
      <div class="app-status"><span class="status-dot ${getStatusClass(app.instanceStatus)}"></span>
        <span class="status-text">${getStatusText(app.instanceStatus)}</span></div>
    </div>
    <div class="app-actions">${action}</div>
  </div>`;
}

function getStatusClass(status) {
  switch (status) {
    case 'Status_Running':
      return 'running';
    case 'Status_Paused':
    case 'Status_Stopped':
    case 'Status_Exited':
    case 'Status_Starting':
    case 'Status_Stopping':
      return 'paused';
    default:
      return 'error';
  }
}

function getStatusText(status) {
  switch (status) {
    case 'Status_Running':
      return t('status_running');
    case 'Status_Paused':
      return t('status_paused');
    case 'Status_Stopped':
    case 'Status_Exited':
      return t('status_stopped');
    case 'Status_Starting':
      return t('status_starting');
    case 'Status_Stopping':
      return t('status_stopping');
    default:
      return status || t('status_error');
  }
}

async function changeApp(appId, action, startedKey, failure) {
  showToast(t(startedKey), 'info');
  const reply = await requestJSON('POST', `/api/apps/${encodeURIComponent(appId)}/${action}`);
  if (!reply.ok) {
    showToast(replyError(reply, failure), 'error');
    return;
  }
  setTimeout(loadApps, 2000);
}

function resumeApp(appId) {
  return changeApp(appId, OP_RESUME, 'toast_app_resumed', 'Failed to resume application');
}

function pauseApp(appId) {
  return changeApp(appId, OP_PAUSE, 'toast_app_paused', 'Failed to pause application');
}

function refreshApps() {
  return loadApps();
}

function updateAppSelector() {
  const select = document.getElementById('scheduleApp');
  const previous = select.value;
  setHTML(select, html`<option value="">${t('select_app_placeholder')}</option>${
    apps.map((app) => html`<option value="${app.appId}">${app.title || app.appId}</option>`)}`);
  if (apps.some((app) => app.appId === previous)) select.value = previous;
}

async function loadSchedules() {
  const grid = document.getElementById('schedulesGrid');
  setHTML(grid, spinner());
  const reply = await requestJSON('GET', '/api/schedules');
  if (!reply.ok || !Array.isArray(reply.data)) {
    schedules = [];
    stopCountdownTimer();
    setHTML(grid, emptyState('ri-error-warning-line', t('toast_load_failed')));
    return;
  }
  schedules = reply.data;
  renderSchedules();
}

function renderSchedules() {
  const grid = document.getElementById('schedulesGrid');
  if (schedules.length === 0) {
    stopCountdownTimer();
    setHTML(grid, emptyState('ri-calendar-schedule-line', t('no_schedules'), t('no_schedules_hint')));
    return;
  }
  const now = new Date();
  setHTML(grid, html`${schedules.map((s) => scheduleCard(s, now))}`);
  startCountdownTimer();
}

function scheduleCard(s, now) {
  const keep = s.operation === OP_KEEP_RUNNING;
  const meta = getOperationMeta(s.operation);
  const line = countdownOf(s, now);
  const weekDays = Array.isArray(s.weekDays) ? s.weekDays : [];
  const when = keep
    ? `${getCheckIntervalMinutes(s)} ${t('interval_unit_minutes')}`
    : `${pad2(s.hour)}:${pad2(s.minute)}`;
  const days = keep ? '' : html`<div class="schedule-days">${t('days').map((name, day) =>
    html`<span class="day${weekDays.includes(day) ? ' active' : ''}">${name}</span>`)}</div>`;
  return html`<div class="schedule-card${s.enabled ? '' : ' disabled'}" data-id="${s.id}">
    <div class="schedule-header">
      <div class="schedule-heading">
        <div class="schedule-name">${s.name}</div>
        <div class="schedule-app">${s.appTitle || s.appId}</div>
      </div>
      <label class="switch"><input type="checkbox" data-action="toggle" aria-label="${s.name}"${
        s.enabled ? html` checked` : ''}><span class="slider"></span></label>
    </div>
    <div class="countdown countdown-${line.state}" id="countdown-${s.id}"><i class="${
      keep ? 'ri-heart-pulse-line' : 'ri-timer-line'}"></i><span>${line.text}</span></div>
    <div class="schedule-details">
      <span class="schedule-time"><i class="${keep ? 'ri-refresh-line' : 'ri-time-line'}"></i>${when}</span>
      <span class="op-badge ${meta.className}">${meta.text}</span>
    </div>
    ${days}
    <div class="schedule-actions">
      <button type="button" class="btn btn-ghost btn-sm" data-action="edit"><i class="ri-edit-line"></i><span>${
        t('edit')}</span></button>
      <button type="button" class="btn btn-danger-ghost btn-sm" data-action="delete"><i class="ri-delete-bin-line"></i><span>${
        t('delete')}</span></button>
    </div>
  </div>`;
}

/** The next run of a timed schedule by the browser's clock and zone, or null. */
function getNextExecutionTime(schedule, now = new Date()) {
  if (schedule.operation === OP_KEEP_RUNNING || !schedule.enabled) return null;
  const weekDays = Array.isArray(schedule.weekDays) ? schedule.weekDays : [];
  if (weekDays.length === 0) return null;
  const hour = Number(schedule.hour);
  const minute = Number(schedule.minute);
  for (let offset = 0; offset <= 7; offset += 1) {
    if (!weekDays.includes((now.getDay() + offset) % 7)) continue;
    if (offset === 0 && !(now.getHours() < hour || (now.getHours() === hour && now.getMinutes() < minute))) continue;
    return new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset, hour, minute, 0, 0);
  }
  return null;
}

/** The countdown to `next`: its text and its state ("active", "now" or "disabled"). */
function formatCountdown(next, now = new Date()) {
  if (!next) return { text: t('countdown_disabled'), state: 'disabled' };
  const diff = next.getTime() - now.getTime();
  if (diff <= 0) return { text: t('countdown_now'), state: 'now' };
  const total = Math.floor(diff / 1000);
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const parts = [];
  if (days > 0) parts.push(days + t('countdown_days'));
  if (hours > 0 || days > 0) parts.push(hours + t('countdown_hours'));
  if (minutes > 0 || hours > 0 || days > 0) parts.push(minutes + t('countdown_minutes'));
  if (days === 0 && hours === 0) parts.push(seconds + t('countdown_seconds'));
  const prefix = t('countdown_prefix');
  const suffix = t('countdown_suffix');
  return { text: (prefix ? `${prefix} ` : '') + parts.join(' ') + (suffix ? ` ${suffix}` : ''), state: 'active' };
}

function formatMonitorInterval(schedule) {
  if (!schedule.enabled) return { text: t('monitor_disabled'), state: 'disabled' };
  return { text: tf('monitor_every', { minutes: getCheckIntervalMinutes(schedule) }), state: 'monitor' };
}

function countdownOf(schedule, now) {
  if (schedule.operation === OP_KEEP_RUNNING) return formatMonitorInterval(schedule);
  return formatCountdown(getNextExecutionTime(schedule, now), now);
}

function updateCountdowns() {
  const now = new Date();
  for (const s of schedules) {
    const line = document.getElementById(`countdown-${s.id}`);
    if (!line) continue;
    const { text, state } = countdownOf(s, now);
    const className = `countdown countdown-${state}`;
    if (line.className !== className) line.className = className;
    const span = line.lastElementChild;
    if (span.textContent !== text) span.textContent = text;
  }
}

function startCountdownTimer() {
  stopCountdownTimer();
  countdownTimer = setInterval(updateCountdowns, 1000);
}

function stopCountdownTimer() {
  if (countdownTimer !== null) clearInterval(countdownTimer);
  countdownTimer = null;
}

function getCheckIntervalMinutes(schedule) {
  const minutes = parseInt(schedule.checkIntervalMinutes, 10);
  return Number.isFinite(minutes) && minutes > 0 ? minutes : DEFAULT_CHECK_INTERVAL_MINUTES;
}

function getOperationMeta(operation) {
  switch (operation) {
    case OP_RESUME:
      return { text: t('operation_resume'), className: 'op-resume' };
    case OP_PAUSE:
      return { text: t('operation_pause'), className: 'op-pause' };
    case OP_KEEP_RUNNING:
      return { text: t('operation_keep_running'), className: 'op-keep' };
    default:
      return { text: operation || t('operation'), className: 'op-other' };
  }
}

function taskTypeField(type) {
  return document.querySelector(`input[name="taskType"][value="${type}"]`);
}

function weekdayBoxes() {
  return Array.from(document.querySelectorAll('#dayPicker input[type="checkbox"]'));
}

function openScheduleModal(schedule = null) {
  currentEditingScheduleId = schedule ? schedule.id : null;
  setHTML(document.getElementById('modalTitle'), schedule
    ? html`<span data-i18n="edit">${t('edit')}</span> <span data-i18n="scheduled_tasks">${t('scheduled_tasks')}</span>`
    : html`<span data-i18n="new_task">${t('new_task')}</span>`);
  const form = document.getElementById('scheduleForm');
  form.reset();
  taskTypeField(TASK_TYPE_TIMED).checked = true;
  document.getElementById('scheduleInterval').value = DEFAULT_CHECK_INTERVAL_MINUTES;
  for (const box of weekdayBoxes()) box.checked = false;
  if (schedule) {
    const keep = schedule.operation === OP_KEEP_RUNNING;
    document.getElementById('scheduleName').value = schedule.name;
    const appListed = apps.some((app) => app.appId === schedule.appId);
    document.getElementById('scheduleApp').value = appListed ? schedule.appId : '';
    taskTypeField(keep ? TASK_TYPE_KEEP_RUNNING : TASK_TYPE_TIMED).checked = true;
    document.getElementById('scheduleOperation').value = keep ? OP_RESUME : schedule.operation;
    document.getElementById('scheduleHour').value = schedule.hour;
    document.getElementById('scheduleMinute').value = schedule.minute;
    document.getElementById('scheduleInterval').value = getCheckIntervalMinutes(schedule);
    const weekDays = Array.isArray(schedule.weekDays) ? schedule.weekDays : [];
    for (const box of weekdayBoxes()) box.checked = weekDays.includes(Number(box.value));
  }
  handleTaskTypeChange();
  const modal = document.getElementById('scheduleModal');
  modal.classList.add('open');
  modal.setAttribute('aria-hidden', 'false');
  document.getElementById('scheduleName').focus();
}

function closeScheduleModal() {
  const modal = document.getElementById('scheduleModal');
  modal.classList.remove('open');
  modal.setAttribute('aria-hidden', 'true');
  currentEditingScheduleId = null;
}

function editSchedule(id) {
  const schedule = schedules.find((s) => s.id === id);
  if (schedule) openScheduleModal(schedule);
}

function selectedTaskType() {
  return taskTypeField(TASK_TYPE_KEEP_RUNNING).checked ? TASK_TYPE_KEEP_RUNNING : TASK_TYPE_TIMED;
}

// A disabled fieldset leaves its fields out of the form's checks, so each task
// type requires only the fields it shows.
function handleTaskTypeChange() {
  const keep = selectedTaskType() === TASK_TYPE_KEEP_RUNNING;
  const timed = document.getElementById('timedFields');
  const keepRunning = document.getElementById('keepRunningFields');
  timed.hidden = keep;
  timed.disabled = keep;
  keepRunning.hidden = !keep;
  keepRunning.disabled = !keep;
}

async function saveSchedule(event) {
  event.preventDefault();
  const keep = selectedTaskType() === TASK_TYPE_KEEP_RUNNING;
  const weekDays = weekdayBoxes().filter((box) => box.checked).map((box) => Number(box.value));
  const interval = Number(document.getElementById('scheduleInterval').value);
  if (!keep && weekDays.length === 0) {
    showToast(t('toast_select_day'), 'warning');
    return;
  }
  if (keep && !(Number.isInteger(interval) && interval >= 1)) {
    showToast(t('toast_interval_invalid'), 'warning');
    return;
  }
  const appId = document.getElementById('scheduleApp').value;
  const app = apps.find((a) => a.appId === appId);
  const body = {
    name: document.getElementById('scheduleName').value,
    appId,
    appTitle: (app && app.title) || appId,
    operation: keep ? OP_KEEP_RUNNING : document.getElementById('scheduleOperation').value,
    hour: keep ? 0 : parseInt(document.getElementById('scheduleHour').value, 10),
    minute: keep ? 0 : parseInt(document.getElementById('scheduleMinute').value, 10),
    weekDays: keep ? [] : weekDays,
    checkIntervalMinutes: keep ? interval : DEFAULT_CHECK_INTERVAL_MINUTES,
  };
  const id = currentEditingScheduleId;
  const save = document.getElementById('modalSave');
  save.disabled = true;
  const reply = id
    ? await requestJSON('PUT', `/api/schedules/${encodeURIComponent(id)}`, body)
    : await requestJSON('POST', '/api/schedules', body);
  save.disabled = false;
  if (!reply.ok) {
    showToast(replyError(reply, 'Failed to save schedule'), 'error');
    return;
  }
  showToast(t(id ? 'toast_task_updated' : 'toast_task_created'), 'success');
  closeScheduleModal();
  loadSchedules();
}

async function deleteSchedule(id) {
  if (!window.confirm(t('confirm_delete'))) return;
  const reply = await requestJSON('DELETE', `/api/schedules/${encodeURIComponent(id)}`);
  if (!reply.ok) {
    showToast(replyError(reply, 'Failed to delete schedule'), 'error');
    return;
  }
  showToast(t('toast_task_deleted'), 'success');
  loadSchedules();
}

async function toggleSchedule(id) {
  const reply = await requestJSON('POST', `/api/schedules/${encodeURIComponent(id)}/toggle`);
  if (!reply.ok) showToast(replyError(reply, 'Failed to toggle schedule'), 'error');
  loadSchedules();
}

function initDayPicker() {
  setHTML(document.getElementById('dayPicker'), html`${t('days').map((name, day) =>
    html`<label class="day-box"><input type="checkbox" name="weekDay" value="${day}"><span>${name}</span></label>`)}`);
}

/** Calls `handler(id, button)` for clicks on a card's buttons, by the card's data-id. */
function bindCardActions(grid, handlers) {
  const dispatch = (event, type) => {
    const control = event.target.closest('[data-action]');
    if (!control || !grid.contains(control)) return;
    const handler = handlers[control.dataset.action];
    if (!handler || handler.event !== type) return;
    handler.run(control.closest('[data-id]').dataset.id);
  };
  grid.addEventListener('click', (event) => dispatch(event, 'click'));
  grid.addEventListener('change', (event) => dispatch(event, 'change'));
}

function initMainPage() {
  setLanguageSelector();
  initDayPicker();
  onLanguageChanged = () => {
    initDayPicker();
    setLanguageSelector();
    loadApps();
    loadSchedules();
  };

  document.getElementById('refreshApps').addEventListener('click', refreshApps);
  document.getElementById('newTask').addEventListener('click', () => openScheduleModal());
  bindCardActions(document.getElementById('appsGrid'), {
    resume: { event: 'click', run: resumeApp },
    pause: { event: 'click', run: pauseApp },
  });
  bindCardActions(document.getElementById('schedulesGrid'), {
    toggle: { event: 'change', run: toggleSchedule },
    edit: { event: 'click', run: editSchedule },
    delete: { event: 'click', run: deleteSchedule },
  });

  const modal = document.getElementById('scheduleModal');
  document.getElementById('scheduleForm').addEventListener('submit', saveSchedule);
  for (const radio of document.querySelectorAll('input[name="taskType"]')) {
    radio.addEventListener('change', handleTaskTypeChange);
  }
  document.getElementById('modalClose').addEventListener('click', closeScheduleModal);
  document.getElementById('modalCancel').addEventListener('click', closeScheduleModal);
  modal.addEventListener('click', (event) => {
    if (event.target === modal) closeScheduleModal();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && modal.classList.contains('open')) closeScheduleModal();
  });

  loadUserInfo();
  loadApps();
  loadSchedules();
}

// ---------------------------------------------------------------------------
// Settings page: notifications, MCP tokens, version
// ---------------------------------------------------------------------------

async function loadNotifyConfig() {
  const reply = await requestJSON('GET', '/api/notify/config');
  if (!reply.ok) {
    console.warn('notification settings could not be loaded:', reply.status, reply.problem);
    return;
  }
  document.getElementById('sendKey').value = reply.data.sendKey || '';
  document.getElementById('notifyEnabled').checked = Boolean(reply.data.enabled);
  document.getElementById('notifyOnSuccess').checked = Boolean(reply.data.onSuccess);
  document.getElementById('notifyOnFailure').checked = Boolean(reply.data.onFailure);
}

async function saveNotifyConfig() {
  const reply = await requestJSON('POST', '/api/notify/config', {
    sendKey: document.getElementById('sendKey').value,
    enabled: document.getElementById('notifyEnabled').checked,
    onSuccess: document.getElementById('notifyOnSuccess').checked,
    onFailure: document.getElementById('notifyOnFailure').checked,
  });
  if (!reply.ok) {
    showToast(`${t('toast_save_failed')}: ${replyError(reply, 'Failed to save')}`, 'error');
    return;
  }
  showToast(t('toast_save_success'), 'success');
}

async function testNotify() {
  const reply = await requestJSON('POST', '/api/notify/test');
  if (!reply.ok) {
    showToast(`${t('toast_send_failed')}: ${replyError(reply, 'Failed to send')}`, 'error');
    return;
  }
  showToast(t('toast_test_sent'), 'success');
}

async function loadMCPTokens() {
  const list = document.getElementById('tokenList');
  setHTML(list, spinner());
  const reply = await requestJSON('GET', '/api/mcp/tokens');
  if (!reply.ok || !Array.isArray(reply.data)) {
    setHTML(list, emptyState('ri-error-warning-line', t('toast_load_failed'), '', true));
    return;
  }
  renderMCPTokens(reply.data);
}

function renderMCPTokens(tokens) {
  const list = document.getElementById('tokenList');
  if (tokens.length === 0) {
    setHTML(list, emptyState('ri-key-2-line', t('no_tokens'), '', true));
    return;
  }
  setHTML(list, html`${tokens.map((token) => {
    const revoked = Boolean(token.revokedAt);
    return html`<div class="token-item${revoked ? ' revoked' : ''}" data-id="${token.id}">
      <div class="token-info">
        <div class="token-name"><span>${token.name}</span>${
          revoked ? html`<span class="token-revoked">${t('revoked')}</span>` : ''}</div>
        <code class="token-prefix">${token.prefix}...</code>
        <div class="token-meta">
          <span>${t('created_at')}: ${formatDateTime(token.createdAt)}</span>
          <span>${t('last_used')}: ${token.lastUsedAt ? formatDateTime(token.lastUsedAt) : t('never_used')}</span>
        </div>
      </div>
      ${revoked ? '' : html`<button type="button" class="btn btn-danger-ghost btn-sm" data-action="revoke">
        <i class="ri-forbid-line"></i><span>${t('revoke')}</span></button>`}
    </div>`;
  })}`);
}

async function createMCPToken(event) {
  event.preventDefault();
  const nameField = document.getElementById('tokenName');
  const reply = await requestJSON('POST', '/api/mcp/tokens', { name: nameField.value.trim() });
  if (!reply.ok) {
    showToast(`${t('token_create_failed')}: ${replyError(reply, 'Failed to create token')}`, 'error');
    return;
  }
  document.getElementById('newTokenValue').value = reply.data.token;
  document.getElementById('newTokenBox').hidden = false;
  nameField.value = '';
  showToast(t('token_created'), 'success');
  await loadMCPTokens();
}

async function revokeMCPToken(id) {
  if (!window.confirm(t('confirm_revoke_token'))) return;
  const reply = await requestJSON('DELETE', `/api/mcp/tokens/${encodeURIComponent(id)}`);
  if (!reply.ok) {
    showToast(`${t('token_revoke_failed')}: ${replyError(reply, 'Failed to revoke token')}`, 'error');
    return;
  }
  showToast(t('token_revoked'), 'success');
  await loadMCPTokens();
}

async function copyMCPToken() {
  const field = document.getElementById('newTokenValue');
  if (!field.value) return;
  try {
    await navigator.clipboard.writeText(field.value);
    showToast(t('copied'), 'success');
  } catch {
    field.focus();
    field.select();
    showToast(t('copy_failed'), 'warning');
  }
}

/** A time of the API in the browser's local date-and-time form; "-" when empty. */
function formatDateTime(value) {
  if (!value) return '-';
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString();
}

async function loadVersion() {
  const reply = await requestJSON('GET', '/api/version');
  const version = reply.ok && typeof reply.data.version === 'string' ? reply.data.version : '';
  document.getElementById('versionText').textContent = version || 'dev';
}

async function initSettingsPage() {
  document.getElementById('saveSettings').addEventListener('click', saveNotifyConfig);
  document.getElementById('sendTest').addEventListener('click', testNotify);
  document.getElementById('tokenForm').addEventListener('submit', createMCPToken);
  document.getElementById('copyToken').addEventListener('click', copyMCPToken);
  bindCardActions(document.getElementById('tokenList'), { revoke: { event: 'click', run: revokeMCPToken } });

  setLanguageSelector();
  await loadUserInfo();
  await loadNotifyConfig();
  await loadMCPTokens();
  await loadVersion();
}

// ---------------------------------------------------------------------------
// Login page
// ---------------------------------------------------------------------------

function initLoginPage() {
  // Signed out, the user box finds no user and changes nothing.
  loadUserInfo();
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

const PAGE_ENTRIES = { main: initMainPage, settings: initSettingsPage, login: initLoginPage };

document.addEventListener('DOMContentLoaded', () => {
  const entry = PAGE_ENTRIES[document.body.dataset.page];
  if (entry) startPage(entry);
});
