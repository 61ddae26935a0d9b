// The main page: the installed applications, resumed or paused at a click,
// and the schedules, with their countdowns and the dialog that creates and
// edits them. The page's state lives here.
import { html, setHTML } from './markup.js';
import * as api from './api.js';
import {
  bindCardActions, emptyState, loadUserInfo, onLanguageChange, setLanguageSelector, showToast, spinner,
  startPage, t, tf,
} from './shell.js';

const OP_RESUME = 'resume';
const OP_PAUSE = 'pause';
const OP_KEEP_RUNNING = 'keep_running';
const TASK_TYPE_TIMED = 'timed';
const TASK_TYPE_KEEP_RUNNING = 'keep_running';
const DEFAULT_CHECK_INTERVAL_MINUTES = 5;

let apps = [];
let schedules = [];
let currentEditingScheduleId = null; // the schedule open in the dialog
let countdownTimer = null;

function pad2(n) {
  return String(n).padStart(2, '0');
}

async function loadApps() {
  const grid = document.getElementById('appsGrid');
  setHTML(grid, spinner());
  const reply = await api.listApps();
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

async function changeApp(appId, action, started, failure) {
  showToast(started, 'info');
  const reply = await api.changeApp(appId, action);
  if (!reply.ok) {
    showToast(api.replyError(reply, failure), 'error');
    return;
  }
  setTimeout(loadApps, 2000);
}

function resumeApp(appId) {
  return changeApp(appId, OP_RESUME, t('toast_app_resumed'), 'Failed to resume application');
}

function pauseApp(appId) {
  return changeApp(appId, OP_PAUSE, t('toast_app_paused'), 'Failed to pause application');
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
  const reply = await api.listSchedules();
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
    ? await api.updateSchedule(id, body)
    : await api.createSchedule(body);
  save.disabled = false;
  if (!reply.ok) {
    showToast(api.replyError(reply, 'Failed to save schedule'), 'error');
    return;
  }
  showToast(id ? t('toast_task_updated') : t('toast_task_created'), 'success');
  closeScheduleModal();
  loadSchedules();
}

async function deleteSchedule(id) {
  if (!window.confirm(t('confirm_delete'))) return;
  const reply = await api.deleteSchedule(id);
  if (!reply.ok) {
    showToast(api.replyError(reply, 'Failed to delete schedule'), 'error');
    return;
  }
  showToast(t('toast_task_deleted'), 'success');
  loadSchedules();
}

async function toggleSchedule(id) {
  const reply = await api.toggleSchedule(id);
  if (!reply.ok) showToast(api.replyError(reply, 'Failed to toggle schedule'), 'error');
  loadSchedules();
}

function initDayPicker() {
  setHTML(document.getElementById('dayPicker'), html`${t('days').map((name, day) =>
    html`<label class="day-box"><input type="checkbox" name="weekDay" value="${day}"><span>${name}</span></label>`)}`);
}

function initMainPage() {
  setLanguageSelector();
  initDayPicker();
  onLanguageChange(() => {
    initDayPicker();
    setLanguageSelector();
    loadApps();
    loadSchedules();
  });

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

startPage(initMainPage);
