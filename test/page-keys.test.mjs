// Every language key that the pages name is in the language table, with a
// value in each of its languages: a key missing there shows on the page as
// the key itself, and a missing value as "undefined". The keys are read from
// the pages' sources: the data-i18n attributes (in every form) of the HTML
// pages and of the markup that the modules build, and the keys given to
// t() and tf().
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { LANGS, i18n } from '../internal/web/public/js/i18n.js';

const publicDir = path.resolve(import.meta.dirname, '..', 'internal', 'web', 'public');
const sources = [
  ...readdirSync(publicDir).filter((f) => f.endsWith('.html')),
  ...readdirSync(path.join(publicDir, 'js')).filter((f) => f.endsWith('.js')).map((f) => `js/${f}`),
].map((file) => ({ file, text: readFileSync(path.join(publicDir, file), 'utf8') }));

const KEY = /^[a-z0-9_]+$/;

// The calls of t and tf whose key is not written out: the shell's own
// translation of the data-i18n attributes, and tf's call of t.
const COMPUTED_KEYS = new Set(['js/shell.js t(el.dataset.i18n)', 'js/shell.js t(el.dataset.i18nPlaceholder)',
  'js/shell.js t(key)']);

/** Where each key is used ("file: form"), and what could not be read as a key. */
function usedKeys() {
  const uses = new Map();
  const unreadable = [];
  const use = (key, where) => {
    if (!KEY.test(key)) {
      unreadable.push(`${where}: ${key}`);
      return;
    }
    if (!uses.has(key)) uses.set(key, []);
    uses.get(key).push(where);
  };
  for (const { file, text } of sources) {
    for (const [, attr, key] of text.matchAll(/\b(data-i18n(?:-[a-z]+)*)="([^"]*)"/g)) use(key, `${file}: ${attr}`);
    if (!file.endsWith('.js')) continue;
    const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '').replace(/\bfunction tf?\(/g, '');
    for (const [call, fn, arg] of code.matchAll(/(?<![\w$.])(tf?)\(\s*([^,)]*)/g)) {
      const literal = arg.trim().match(/^(['"`])(.*)\1$/);
      if (literal) {
        use(literal[2], `${file}: ${fn}()`);
      } else if (!COMPUTED_KEYS.has(`${file} ${call.trim()})`)) {
        unreadable.push(`${file}: ${call.trim()}) (write the key out, or pass the text instead)`);
      }
    }
  }
  return { uses, unreadable };
}

const { uses, unreadable } = usedKeys();

test('the keys are read from both the attributes and the calls', () => {
  const forms = new Set([...uses.values()].flat().map((where) => where.split(': ')[1]));
  for (const form of ['data-i18n', 'data-i18n-placeholder', 't()', 'tf()']) {
    assert.ok(forms.has(form), `no key found in the form ${form} (found: ${[...forms]})`);
  }
  assert.deepEqual(unreadable, [], 'every key is written out where it is used');
});

test('every key the pages use has a value in zh, en and ja', () => {
  assert.deepEqual(LANGS, ['zh', 'en', 'ja']);
  const missing = [];
  for (const [key, where] of uses) {
    for (const lang of LANGS) {
      const value = Object.hasOwn(i18n[lang], key) ? i18n[lang][key] : undefined;
      const fits = key === 'days'
        ? Array.isArray(value) && value.length === 7 && value.every((day) => typeof day === 'string' && day !== '')
        : typeof value === 'string';
      if (!fits) missing.push(`${lang}.${key} (used in ${[...new Set(where)].join(', ')})`);
    }
  }
  assert.deepEqual(missing, []);
});

test('every form of data-i18n attribute used is one that the shell translates', () => {
  const shell = sources.find((s) => s.file === 'js/shell.js').text;
  const forms = new Set([...uses.values()].flat().map((where) => where.split(': ')[1]).filter((f) => f.startsWith('data-')));
  for (const form of forms) assert.ok(shell.includes(`[${form}]`), `the shell does not translate [${form}]`);
});
