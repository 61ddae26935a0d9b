// The main page in a real browser (Chromium through playwright-core) against
// the built service and the fake platform: what it renders, the countdowns
// in three languages, the schedule dialog and the bodies it sends, refusals
// shown as toasts, language and theme.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import { assertCleanPage, launchBrowser, openContext, visit } from './support/browser.mjs';

const apps = [
  { appid: 'app.photos', title: 'Photos', version: '2.4.1', status: 'Installed', instance_status: 'Status_Running' },
  { appid: 'app.markup', title: '<img src=x onerror=alert(1)>Media & "Co"', multi_instance: true,
    status: 'Installed', instance_status: 'Status_Paused' },
  { appid: 'app.broken', title: 'Broken', status: 'Installed', instance_status: 'Status_Error' },
  { appid: 'app.starting', title: 'Starter', status: 'Installed', instance_status: 'Status_Starting' },
  // What the schedules act on: the service's scheduler runs them by the real clock.
  { appid: 'app.target', title: 'Target', status: 'Installed', instance_status: 'Status_Paused' },
];

// Wednesday 16 December 2026, 10:00:18 in Shanghai (UTC+8, the browsers' zone here).
const now = new Date('2026-12-16T10:00:18+08:00');
const WEDNESDAY = 3;

const schedules = {
  pastToday: { name: '<b>Night</b> & "quotes"', appId: 'app.target', appTitle: 'Target', operation: 'pause',
    weekDays: [WEDNESDAY], hour: 9, minute: 0 },
  inSeconds: { name: 'Soon', appId: 'app.target', appTitle: 'Target', operation: 'resume',
    weekDays: [WEDNESDAY], hour: 10, minute: 1 },
  inHours: { name: 'Later', appId: 'app.target', appTitle: '', operation: 'resume',
    weekDays: [WEDNESDAY, 5], hour: 12, minute: 6 },
  disabledTimed: { name: 'Off', appId: 'app.target', appTitle: 'Target', operation: 'pause',
    weekDays: [1], hour: 8, minute: 0, disable: true },
  keepRunning: { name: 'Watch', appId: 'app.target', appTitle: 'Target', operation: 'keep_running',
    checkIntervalMinutes: 7 },
  keepRunningOff: { name: 'Watch off', appId: 'app.target', appTitle: 'Target', operation: 'keep_running',
    checkIntervalMinutes: 9, disable: true },
  noSuchDay: { name: 'Never', appId: 'app.target', appTitle: 'Target', operation: 'pause',
    weekDays: [9], hour: 1, minute: 0 },
  appGone: { name: 'Orphan', appId: 'app.gone', appTitle: 'Gone', operation: 'pause',
    weekDays: [2], hour: 6, minute: 30 },
};

// The countdown line of each schedule, per language.
const countdowns = {
  'zh-CN': {
    pastToday: '将在 6天 22时 59分 后执行', inSeconds: '将在 42秒 后执行', inHours: '将在 2时 5分 后执行',
    disabledTimed: '已禁用', keepRunning: '每 7 分钟检查', keepRunningOff: '监控已停用', noSuchDay: '已禁用',
  },
  'en-US': {
    pastToday: 'in 6d 22h 59m', inSeconds: 'in 42s', inHours: 'in 2h 5m',
    disabledTimed: 'Disabled', keepRunning: 'Check every 7 min', keepRunningOff: 'Monitoring off', noSuchDay: 'Disabled',
  },
  'ja-JP': {
    pastToday: '6日 22時間 59分 後に実行', inSeconds: '42秒 後に実行', inHours: '2時間 5分 後に実行',
    disabledTimed: '無効', keepRunning: '7分ごとに確認', keepRunningOff: '監視停止中', noSuchDay: '無効',
  },
};

describe('main page', () => {
  let stack;
  let browser;
  let base;
  const ids = {};
  let othersId;

  before(async () => {
    stack = await startStack({ data: { apps, users: [{ uid: 'alice', nickname: 'Alice', avatar: '' }] } });
    base = stack.velkor.baseUrl;
    for (const [key, { disable, ...body }] of Object.entries(schedules)) {
      const created = await stack.api.post('/api/schedules', { user: 'alice', json: body });
      assert.equal(created.status, 201, created.text);
      ids[key] = created.json.id;
      if (disable) assert.equal((await stack.api.post(`/api/schedules/${ids[key]}/toggle`, { user: 'alice' })).status, 200);
    }
    const others = await stack.api.post('/api/schedules', {
      user: 'bob', json: { name: 'Bob only', appId: 'app.target', operation: 'pause', weekDays: [0], hour: 3, minute: 0 },
    });
    othersId = others.json.id;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const { code } = await stack.stop();
    assert.equal(code, 0, 'velkor exits cleanly');
  });

  async function open(options = {}) {
    const session = await openContext(browser, base, { user: 'alice', time: now, ...options });
    await visit(session.page, base, '/');
    await session.page.locator('.schedule-card').first().waitFor();
    return session;
  }

  const card = (page, id) => page.locator(`.schedule-card[data-id="${id}"]`);
  const appCard = (page, id) => page.locator(`.app-card[data-id="${id}"]`);

  test('renders applications and schedules, with no console error and no request to another host', async () => {
    const { page, problems, close } = await open();
    assert.equal(await page.title(), 'Velkor | Velkor');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.locator('#userName').textContent(), 'Alice');
    assert.equal(await page.locator('#userAvatar').textContent(), 'A');
    assert.equal(await page.locator('#userRole').textContent(), 'USER');

    assert.equal(await page.locator('.app-card').count(), apps.length);
    const photos = appCard(page, 'app.photos');
    assert.equal(await photos.locator('.app-version').textContent(), 'v2.4.1');
    assert.equal(await photos.locator('.status-dot').getAttribute('class'), 'status-dot running');
    assert.equal(await photos.locator('.status-text').textContent(), '运行中');
    assert.equal(await photos.locator('button').getAttribute('data-action'), 'pause');
    assert.match(await photos.locator('button').getAttribute('class'), /btn-danger/);

    // Markup in a title is shown as text: no element is made from it.
    const markup = appCard(page, 'app.markup');
    assert.equal(await markup.locator('.app-name').textContent(), apps[1].title);
    assert.equal(await markup.locator('.app-name img').count(), 0);
    assert.equal(await markup.locator('.badge').textContent(), '多实例');
    assert.equal(await page.locator('#scheduleApp option[value="app.markup"]').textContent(), apps[1].title);

    const broken = appCard(page, 'app.broken');
    assert.equal(await broken.locator('.status-dot').getAttribute('class'), 'status-dot error');
    assert.equal(await broken.locator('.status-text').textContent(), 'Status_Error');
    assert.equal(await broken.locator('button').getAttribute('data-action'), 'resume');
    assert.equal(await appCard(page, 'app.starting').locator('.status-text').textContent(), '恢复中');
    assert.equal(await appCard(page, 'app.starting').locator('.status-dot').getAttribute('class'), 'status-dot paused');

    assert.equal(await page.locator('.schedule-card').count(), Object.keys(schedules).length + 1);
    const night = card(page, ids.pastToday);
    assert.equal(await night.locator('.schedule-name').textContent(), schedules.pastToday.name);
    assert.equal(await night.locator('.schedule-name b').count(), 0);
    assert.equal(await night.locator('.schedule-time').textContent(), '09:00');
    assert.equal(await night.locator('.op-badge').textContent(), '暂停');
    assert.deepEqual(await night.locator('.day.active').allTextContents(), ['三']);
    assert.ok(await night.locator('input[data-action="toggle"]').isChecked());
    // No title: the application id stands in.
    assert.equal(await card(page, ids.inHours).locator('.schedule-app').textContent(), 'app.target');
    const watch = card(page, ids.keepRunning);
    assert.equal(await watch.locator('.schedule-time').textContent(), '7 分钟');
    assert.equal(await watch.locator('.op-badge').textContent(), '保持运行');
    assert.equal(await watch.locator('.day').count(), 0);
    assert.equal(await watch.locator('.countdown i').getAttribute('class'), 'ri-heart-pulse-line');
    assert.equal(await night.locator('.countdown i').getAttribute('class'), 'ri-timer-line');
    assert.equal(await card(page, ids.disabledTimed).locator('input[data-action="toggle"]').isChecked(), false);

    await assertCleanPage({ page, problems });
    await close();
  });

  test('countdown lines in Chinese, English and Japanese', async () => {
    for (const [locale, expected] of Object.entries(countdowns)) {
      const { page, close } = await open({ locale });
      for (const [key, text] of Object.entries(expected)) {
        assert.equal(await page.locator(`#countdown-${ids[key]}`).textContent(), text, `${locale} ${key}`);
      }
      const state = (key) => page.locator(`#countdown-${ids[key]}`).getAttribute('class');
      assert.equal(await state('disabledTimed'), 'countdown countdown-disabled');
      assert.equal(await state('pastToday'), 'countdown countdown-active');
      await close();
    }
  });

  test('one timer rewrites the countdowns every second', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    const line = page.locator(`#countdown-${ids.inSeconds}`);
    assert.equal(await line.textContent(), 'in 42s');
    await page.clock.setFixedTime(new Date(now.getTime() + 2000));
    await page.waitForFunction((id) => document.getElementById(`countdown-${id}`).textContent === 'in 40s',
      ids.inSeconds, { timeout: 15000 });
    await page.clock.setFixedTime(new Date('2026-12-16T10:01:00+08:00'));
    // At 10:01 the run of today has passed: the next one is a week later.
    await page.waitForFunction((id) => document.getElementById(`countdown-${id}`).textContent === 'in 7d 0h 0m',
      ids.inSeconds, { timeout: 15000 });
    await close();
  });

  test('the language follows storage, then the browser, else Chinese', async () => {
    const cases = [
      { locale: 'en-US', heading: 'Installed Apps', lang: 'en' },
      { locale: 'fr-FR', heading: '已安装应用', lang: 'zh-CN' },
      { locale: 'ja-JP', heading: 'インストール済みアプリ', lang: 'ja' },
      { locale: 'en-US', storage: { lang: 'ja' }, heading: 'インストール済みアプリ', lang: 'ja' },
      { locale: 'ja-JP', storage: { lang: 'xx' }, heading: 'インストール済みアプリ', lang: 'ja' },
    ];
    for (const c of cases) {
      const { page, close } = await open({ locale: c.locale, storage: c.storage });
      const label = `${c.locale} ${JSON.stringify(c.storage ?? {})}`;
      assert.equal(await page.locator('[data-i18n="installed_apps"]').textContent(), c.heading, label);
      assert.equal(await page.locator('html').getAttribute('lang'), c.lang, label);
      assert.equal(await page.locator('#langSelect').inputValue(), c.lang.slice(0, 2), label);
      await close();
    }
  });

  test('changing the language re-renders everything and clears the marked days of an open dialog', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    await page.locator('#newTask').click();
    await page.locator('#dayPicker label').nth(1).click();
    await page.locator('#dayPicker label').nth(5).click();
    assert.equal(await page.locator('#dayPicker input:checked').count(), 2);
    await page.selectOption('#langSelect', 'zh');
    await page.locator(`#countdown-${ids.inSeconds}`, { hasText: '将在 42秒 后执行' }).waitFor();
    assert.equal(await page.locator('#dayPicker input:checked').count(), 0);
    assert.deepEqual(await page.locator('#dayPicker label').allTextContents(), ['日', '一', '二', '三', '四', '五', '六']);
    assert.equal(await page.locator('#modalTitle').textContent(), '新建任务');
    assert.equal(await appCard(page, 'app.photos').locator('.status-text').textContent(), '运行中');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'zh');
    assert.ok(await page.locator('#scheduleModal').evaluate((m) => m.classList.contains('open')), 'dialog stays open');
    await close();
  });

  test('a keep-running schedule is sent without weekdays, hour or minute', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    await page.locator('#newTask').click();
    assert.equal(await page.locator('#modalTitle').textContent(), 'New Task');
    await page.fill('#scheduleName', ' Keep <Photos> up ');
    await page.selectOption('#scheduleApp', 'app.target');
    // Marks and times of the timed form are not sent for keep-running.
    await page.locator('#dayPicker label').nth(2).click();
    await page.fill('#scheduleHour', '7');
    await page.locator('label', { hasText: 'Keep running' }).click();
    assert.ok(await page.locator('#timedFields').isHidden());
    assert.equal(await page.locator('#scheduleInterval').inputValue(), '5');
    await page.fill('#scheduleInterval', '15');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/schedules') && r.method() === 'POST');
    await page.locator('#modalSave').click();
    const body = (await sent).postDataJSON();
    assert.deepEqual(body, {
      name: ' Keep <Photos> up ', appId: 'app.target', appTitle: 'Target', operation: 'keep_running',
      hour: 0, minute: 0, weekDays: [], checkIntervalMinutes: 15,
    });
    await page.locator('.toast-success', { hasText: 'Task created' }).waitFor();
    assert.ok(await page.locator('#scheduleModal').evaluate((m) => !m.classList.contains('open')), 'dialog closed');
    const created = page.locator('.schedule-card', { hasText: 'Keep <Photos> up' });
    await created.waitFor();
    assert.equal(await created.locator('.countdown').textContent(), 'Check every 15 min');

    // Deleting asks first; saying no keeps it.
    let answer = false;
    page.on('dialog', (d) => (answer ? d.accept() : d.dismiss()));
    await created.locator('[data-action="delete"]').click();
    assert.equal(await created.count(), 1);
    answer = true;
    await created.locator('[data-action="delete"]').click();
    await page.locator('.toast-success', { hasText: 'Task deleted' }).waitFor();
    await created.waitFor({ state: 'detached' });
    await close();
  });

  test('a timed schedule needs a day; its body carries the marked days in order', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    await page.locator('#newTask').click();
    await page.fill('#scheduleName', 'Weekend pause');
    await page.selectOption('#scheduleApp', 'app.markup');
    await page.selectOption('#scheduleOperation', 'resume');
    await page.fill('#scheduleHour', '23');
    await page.fill('#scheduleMinute', '45');
    let posted = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/api/schedules') && r.method() === 'POST') posted += 1;
    });
    await page.locator('#modalSave').click();
    await page.locator('.toast-warning', { hasText: 'Please select at least one day' }).waitFor();
    assert.equal(posted, 0);
    await page.locator('#dayPicker label').nth(6).click();
    await page.locator('#dayPicker label').nth(0).click();
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/schedules') && r.method() === 'POST');
    await page.locator('#modalSave').click();
    assert.deepEqual((await sent).postDataJSON(), {
      name: 'Weekend pause', appId: 'app.markup', appTitle: apps[1].title, operation: 'resume',
      hour: 23, minute: 45, weekDays: [0, 6], checkIntervalMinutes: 5,
    });
    const created = page.locator('.schedule-card', { hasText: 'Weekend pause' });
    await created.waitFor();
    assert.deepEqual(await created.locator('.day.active').allTextContents(), ['Sun', 'Sat']);
    await stack.api.del(`/api/schedules/${await created.getAttribute('data-id')}`, { user: 'alice' });
    await close();
  });

  test('editing fills the dialog; an application no longer listed leaves the choice empty', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    await card(page, ids.inHours).locator('[data-action="edit"]').click();
    assert.equal(await page.locator('#modalTitle').textContent(), 'Edit Scheduled Tasks');
    assert.equal(await page.locator('#scheduleName').inputValue(), 'Later');
    assert.equal(await page.locator('#scheduleApp').inputValue(), 'app.target');
    assert.equal(await page.locator('#scheduleHour').inputValue(), '12');
    assert.equal(await page.locator('#scheduleMinute').inputValue(), '6');
    assert.deepEqual(await page.locator('#dayPicker input:checked').evaluateAll((l) => l.map((i) => i.value)), ['3', '5']);
    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#scheduleModal').isHidden(), 'Escape closes');

    await card(page, ids.keepRunning).locator('[data-action="edit"]').click();
    assert.ok(await page.locator('input[name="taskType"][value="keep_running"]').isChecked());
    assert.equal(await page.locator('#scheduleInterval').inputValue(), '7');
    assert.equal(await page.locator('#scheduleOperation').inputValue(), 'resume');
    await page.locator('#scheduleModal').click({ position: { x: 5, y: 5 } });
    assert.ok(await page.locator('#scheduleModal').isHidden(), 'a click on the backdrop closes');

    await card(page, ids.appGone).locator('[data-action="edit"]').click();
    assert.equal(await page.locator('#scheduleApp').inputValue(), '');
    let sent = 0;
    page.on('request', (r) => {
      if (r.method() === 'PUT') sent += 1;
    });
    await page.locator('#modalSave').click();
    assert.equal(await page.locator('#scheduleApp').evaluate((s) => s.validity.valueMissing), true);
    assert.equal(sent, 0, 'nothing is sent without an application');
    await page.selectOption('#scheduleApp', 'app.target');
    const put = page.waitForRequest((r) => r.method() === 'PUT');
    await page.locator('#modalSave').click();
    assert.equal((await put).url(), `${base}/api/schedules/${ids.appGone}`);
    await page.locator('.toast-success', { hasText: 'Task updated' }).waitFor();
    assert.equal(await card(page, ids.appGone).locator('.schedule-app').textContent(), 'Target');
    await close();
  });

  test('changes to another user\'s schedule are refused with "Permission denied"', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    const theirs = card(page, othersId);
    page.on('dialog', (d) => d.accept());
    await theirs.locator('.switch').click();
    await page.locator('.toast-error', { hasText: 'Permission denied' }).waitFor();
    // The list is reloaded: the switch shows the stored state again.
    await page.waitForFunction((id) => document.querySelector(`.schedule-card[data-id="${id}"] input`).checked, othersId);
    await theirs.locator('[data-action="delete"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.toast-error').length === 2);
    assert.deepEqual(await page.locator('.toast-error .toast-message').allTextContents(),
      ['Permission denied', 'Permission denied']);
    assert.equal((await stack.api.get('/api/schedules', { user: 'bob' })).json.some((s) => s.id === othersId), true);
    await close();
  });

  test('the switch toggles a schedule', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    const night = card(page, ids.pastToday);
    await night.locator('.switch').click();
    await page.locator(`#countdown-${ids.pastToday}`, { hasText: 'Disabled' }).waitFor();
    assert.match(await card(page, ids.pastToday).getAttribute('class'), /disabled/);
    await card(page, ids.pastToday).locator('.switch').click();
    await page.locator(`#countdown-${ids.pastToday}`, { hasText: 'in 6d 22h 59m' }).waitFor();
    await close();
  });

  test('resume and pause say so at once and reload the applications two seconds later', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    await page.clock.install({ time: now });
    const resumed = page.waitForResponse((r) => r.url().endsWith('/api/apps/app.markup/resume'));
    await appCard(page, 'app.markup').locator('[data-action="resume"]').click();
    await page.locator('.toast-info', { hasText: 'Resuming the application...' }).waitFor();
    await resumed;
    const calls = stack.platform.calls().filter((c) => c.method === 'Resume');
    assert.equal(calls.at(-1).metadata['x-hc-user-id'], 'alice');
    assert.equal(await appCard(page, 'app.markup').locator('.status-text').textContent(), 'Paused');
    const reload = page.waitForResponse((r) => r.url().endsWith('/api/apps'));
    await page.clock.runFor(2000);
    await reload;
    await appCard(page, 'app.markup').locator('[data-action="pause"]').waitFor();
    assert.equal(await appCard(page, 'app.markup').locator('.status-text').textContent(), 'Running');

    const paused = page.waitForResponse((r) => r.url().endsWith('/api/apps/app.markup/pause'));
    await appCard(page, 'app.markup').locator('[data-action="pause"]').click();
    await page.locator('.toast-info', { hasText: 'Pausing the application...' }).waitFor();
    await paused;
    const again = page.waitForResponse((r) => r.url().endsWith('/api/apps'));
    await page.clock.runFor(2000);
    await again;
    await appCard(page, 'app.markup').locator('[data-action="resume"]').waitFor();
    await close();
  });

  test('a failed call shows the server\'s error; failed loads show the empty state', async () => {
    const { page, close } = await open({ locale: 'en-US' });
    stack.platform.control({ faults: { Resume: { code: 'Internal', message: 'platform says no' } } });
    try {
      await appCard(page, 'app.broken').locator('[data-action="resume"]').click();
      await page.locator('.toast-error', { hasText: 'Failed to resume application' }).waitFor();
    } finally {
      stack.platform.clearControl();
    }
    await page.route('**/api/schedules', (route) => route.fulfill({ status: 500, body: '{"error":"x"}' }));
    await page.route('**/api/apps', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>login</p>' }));
    await page.locator('#refreshApps').click();
    await page.locator('#appsGrid .empty-state', { hasText: 'Failed to load' }).waitFor();
    await page.selectOption('#langSelect', 'en');
    await page.locator('#schedulesGrid .empty-state', { hasText: 'Failed to load' }).waitFor();
    await close();
  });

  test('theme: system preference at first, the button stores the flip, a system change applies while unstored', async () => {
    const light = await open({ colorScheme: 'light' });
    const theme = (p) => p.locator('html').getAttribute('data-theme');
    const icon = (p) => p.locator('.theme-toggle i').getAttribute('class');
    assert.equal(await theme(light.page), 'light');
    assert.equal(await icon(light.page), 'ri-moon-line');
    assert.equal(await light.page.evaluate(() => localStorage.getItem('theme')), null, 'not stored at load');
    assert.equal(await light.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(245, 247, 250)');
    await light.page.emulateMedia({ colorScheme: 'dark' });
    await light.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(await light.page.evaluate(() => localStorage.getItem('theme')), 'dark');
    assert.equal(await icon(light.page), 'ri-sun-line');
    // Stored now: a later system change no longer applies.
    await light.page.emulateMedia({ colorScheme: 'light' });
    await light.page.locator('.theme-toggle').click();
    assert.equal(await theme(light.page), 'light');
    await light.page.locator('.theme-toggle').click();
    assert.equal(await theme(light.page), 'dark');
    await light.page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(10, 10, 15)');
    await light.page.reload({ waitUntil: 'networkidle' });
    assert.equal(await theme(light.page), 'dark', 'the stored theme wins over the system');
    await light.close();

    const dark = await open({ colorScheme: 'dark', storage: { theme: 'light' } });
    assert.equal(await theme(dark.page), 'light');
    await dark.close();
  });

  test('narrow screens: one column, the display name hidden, the user box on a line of its own', async () => {
    const { page, close } = await open({ viewport: { width: 375, height: 800 } });
    assert.ok(await page.locator('.logo-text').isHidden());
    const columns = (sel) => page.locator(sel).evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(await columns('#appsGrid'), 1);
    assert.equal(await columns('#schedulesGrid'), 1);
    const box = await page.locator('.user-box').boundingBox();
    const theme = await page.locator('.theme-toggle').boundingBox();
    assert.ok(box.y > theme.y + theme.height - 1, 'user box below the buttons');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(overflow <= 375, `no sideways scrolling (${overflow} px)`);
    await page.setViewportSize({ width: 900, height: 800 });
    assert.equal(await columns('#appsGrid'), 2);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await columns('#appsGrid'), 3);
    assert.equal(await columns('#schedulesGrid'), 2);
    await close();
  });

  test('a schedule name built to break out of its markup or attribute is shown as text to every user', async () => {
    // Schedules are listed to every user: mallory's name reaches alice's page.
    const name = `x" onmouseover="window.__pwned='attr'" data-injected="1"><img src=x onerror="window.__pwned='img'">`
      + `' onfocus='window.__pwned="single"' </label><script>window.__pwned='script'</script> &amp; done`;
    const appTitle = `"><svg onload="window.__pwned='svg'"></svg>`;
    const created = await stack.api.post('/api/schedules', {
      user: 'mallory', json: { name, appId: 'app.target', appTitle, operation: 'pause', weekDays: [1], hour: 4, minute: 0 },
    });
    assert.equal(created.status, 201, created.text);
    const id = created.json.id;
    try {
      const { page, problems, close } = await open({ locale: 'en-US' });
      const evil = card(page, id);
      assert.equal(await evil.locator('.schedule-name').textContent(), name);
      assert.equal(await evil.locator('.schedule-app').textContent(), appTitle);
      const toggle = evil.locator('input[data-action="toggle"]');
      assert.equal(await toggle.getAttribute('aria-label'), name);
      assert.deepEqual(await toggle.evaluate((el) => el.getAttributeNames().sort()),
        ['aria-label', 'checked', 'data-action', 'type']);
      assert.deepEqual(await evil.evaluate((el) => el.getAttributeNames().sort()), ['class', 'data-id']);
      assert.equal(await evil.locator('img, svg, script, [data-injected]').count(), 0, 'no element made from the texts');
      const handlers = await page.evaluate(() => [...document.querySelectorAll('*')]
        .flatMap((el) => el.getAttributeNames().filter((a) => a.startsWith('on')).map((a) => `${el.tagName} ${a}`)));
      assert.deepEqual(handlers, [], 'no event handler attribute anywhere');
      await toggle.dispatchEvent('mouseover');
      await toggle.dispatchEvent('focus');
      // The dialog takes the name as the field's value.
      await evil.locator('[data-action="edit"]').click();
      assert.equal(await page.locator('#scheduleName').inputValue(), name);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.__pwned), undefined, 'nothing of the texts ran');
      await assertCleanPage({ page, problems });
      await close();
    } finally {
      await stack.api.del(`/api/schedules/${id}`, { user: 'mallory' });
    }
  });

  test('every page has the stored theme before its first paint', async () => {
    for (const path of ['/', '/settings', '/login']) {
      const { page, close } = await openContext(browser, base, {
        user: 'alice', colorScheme: 'dark', storage: { theme: 'light' },
      });
      // When the root element first carries the stored theme, by the page's clock.
      await page.addInitScript(() => {
        window.__lightAt = null;
        new MutationObserver(() => {
          if (window.__lightAt === null && document.documentElement?.dataset.theme === 'light') {
            window.__lightAt = performance.now();
          }
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-theme'] });
      });
      await visit(page, base, path);
      const { lightAt, paintAt } = await page.evaluate(() => ({
        lightAt: window.__lightAt, paintAt: performance.getEntriesByName('first-paint')[0]?.startTime,
      }));
      assert.ok(typeof paintAt === 'number', `${path}: the page was painted`);
      assert.ok(lightAt !== null && lightAt <= paintAt, `${path}: light at ${lightAt} ms, first paint at ${paintAt} ms`);
      await close();
    }
  });
});
