// The pages' safe markup: html`...` escapes every server or user text it is
// given, for text and for attribute values alike, and no module but markup.js
// hands markup to the document, so no text reaches it another way. (The
// browser tests show the same on the rendered pages.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { escapeHTML, html, setHTML } from '../internal/web/public/js/markup.js';

const publicDir = path.resolve(import.meta.dirname, '..', 'internal', 'web', 'public');

test('html`...` escapes the five characters of markup in every value, and only there', () => {
  const cases = [
    { value: `" onmouseover="x`, out: '&quot; onmouseover=&quot;x' },
    { value: `' onfocus='x`, out: '&#39; onfocus=&#39;x' },
    { value: '<img src=x onerror=alert(1)>', out: '&lt;img src=x onerror=alert(1)&gt;' },
    { value: '&amp; &lt;', out: '&amp;amp; &amp;lt;' },
    { value: 0, out: '0' },
    { value: null, out: '' },
    { value: undefined, out: '' },
    { value: false, out: '' },
    { value: ['<a>', html`<b>`, '"'], out: '&lt;a&gt;<b>&quot;' },
    { value: html`<i class="${'"x"'}"></i>`, out: '<i class="&quot;x&quot;"></i>' },
  ];
  for (const { value, out } of cases) {
    assert.equal(html`<span title="${value}">${value}</span>`.text, `<span title="${out}">${out}</span>`,
      JSON.stringify(value));
  }
  assert.equal(escapeHTML(`&<>"'`), '&amp;&lt;&gt;&quot;&#39;');
});

test('a plain string is never taken as markup', () => {
  const element = {};
  assert.throws(() => setHTML(element, '<b>x</b>'), TypeError);
  assert.equal(element.innerHTML, undefined);
});

test('only markup.js writes markup into the document; the pages hold no inline script or handler', () => {
  const sinks = /\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write|createContextualFragment/;
  const found = [];
  for (const file of readdirSync(path.join(publicDir, 'js')).filter((f) => f.endsWith('.js'))) {
    if (file === 'markup.js') continue;
    const text = readFileSync(path.join(publicDir, 'js', file), 'utf8');
    text.split('\n').forEach((line, i) => {
      if (sinks.test(line)) found.push(`js/${file}:${i + 1}: ${line.trim()}`);
    });
  }
  for (const file of readdirSync(publicDir).filter((f) => f.endsWith('.html'))) {
    const text = readFileSync(path.join(publicDir, file), 'utf8');
    for (const [tag] of text.matchAll(/<[a-z][^>]*\son[a-z]+\s*=[^>]*>/gi)) found.push(`${file}: ${tag}`);
    for (const [tag] of text.matchAll(/<script(?![^>]*\bsrc=)[^>]*>/gi)) found.push(`${file}: ${tag}`);
  }
  assert.deepEqual(found, []);
});
