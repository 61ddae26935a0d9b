// The settings page: the push-notification settings and a test push, the
// MCP access tokens, and the version. It keeps no state beyond its form.
import { html, setHTML } from './markup.js';
import * as api from './api.js';
import { bindCardActions, emptyState, loadUserInfo, setLanguageSelector, showToast, spinner, startPage, t } from './shell.js';

async function loadNotifyConfig() {
  const reply = await api.getNotifyConfig();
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
  const reply = await api.saveNotifyConfig({
    sendKey: document.getElementById('sendKey').value,
    enabled: document.getElementById('notifyEnabled').checked,
    onSuccess: document.getElementById('notifyOnSuccess').checked,
    onFailure: document.getElementById('notifyOnFailure').checked,
  });
  if (!reply.ok) {
    showToast(`${t('toast_save_failed')}: ${api.replyError(reply, 'Failed to save')}`, 'error');
    return;
  }
  showToast(t('toast_save_success'), 'success');
}

async function testNotify() {
  const reply = await api.sendTestNotify();
  if (!reply.ok) {
    showToast(`${t('toast_send_failed')}: ${api.replyError(reply, 'Failed to send')}`, 'error');
    return;
  }
  showToast(t('toast_test_sent'), 'success');
}

async function loadMCPTokens() {
  const list = document.getElementById('tokenList');
  setHTML(list, spinner());
  const reply = await api.listMCPTokens();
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
  const reply = await api.createMCPToken(nameField.value.trim());
  if (!reply.ok) {
    showToast(`${t('token_create_failed')}: ${api.replyError(reply, 'Failed to create token')}`, 'error');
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
  const reply = await api.revokeMCPToken(id);
  if (!reply.ok) {
    showToast(`${t('token_revoke_failed')}: ${api.replyError(reply, 'Failed to revoke token')}`, 'error');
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
  const reply = await api.getVersion();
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

startPage(initSettingsPage);
