// The text table itself: both languages hold the same keys, with the same placeholders, and every
// key the markup names exists.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const source = await readFile(path.join(ui, 'src/texts.js'), 'utf8');
const TEXTS = vm.runInNewContext(source + '\nTEXTS');
const placeholders = (text) => [...text.matchAll(/\{(\d)\}/g)].map((m) => m[1]).sort().join(',');

it('English and Chinese have the same keys and the same placeholders, none empty', () => {
  assert.deepEqual(Object.keys(TEXTS.zh), Object.keys(TEXTS.en));
  for (const key of Object.keys(TEXTS.en)) {
    assert.ok(TEXTS.en[key] !== '' && TEXTS.zh[key] !== '', key);
    assert.equal(placeholders(TEXTS.zh[key]), placeholders(TEXTS.en[key]), key);
  }
});

it('every key of the markup and every accessible label has a text', async () => {
  const html = await readFile(path.join(ui, 'index.html'), 'utf8');
  const keys = [...html.matchAll(/data-i18n="([a-z0-9_]+)"/g)].map((m) => m[1]);
  const labels = [...html.matchAll(/data-aria="([a-z0-9_]+)"/g)].map((m) => 'aria_' + m[1]);
  assert.ok(keys.length > 50);
  for (const key of [...keys, ...labels]) {
    assert.ok(Object.prototype.hasOwnProperty.call(TEXTS.en, key), key);
  }
});

it('the texts keep their exact separators', () => {
  assert.equal(TEXTS.en.connecting, 'Connecting\u2026');
  assert.equal(TEXTS.zh.scanning, '正在查找接收端\u2026');
  assert.equal(TEXTS.en.e_off, ' (not available on this computer)');
  assert.equal(TEXTS.zh.e_off, '（这台电脑不可用）');
  assert.equal(TEXTS.en.fps_n, '{0} fps');
  assert.equal(TEXTS.zh.f_blocked, '接收端屏蔽了这台电脑。请在接收端的\u201c已知设备\u201d里解除屏蔽。');
});
