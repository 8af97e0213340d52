// What a person sees that a rule can check, in both schemes and at both window sizes: the chosen
// segment stands out lighter than its track, and no receiver's line about pairing is cut off.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, LIVING_ROOM, STUDY, usePage } from './harness.mjs';

const open = usePage();

const sizes = { large: { width: 540, height: 660 }, small: { width: 460, height: 560 } };
const receivers = [
  LIVING_ROOM,
  { ...STUDY, name: 'Study tablet with a rather long name for its little screen', app_version: '2.3.1' },
  { ...STUDY, id: 'rcv-guest', name: 'Guest room', pair: 'pin' },
];

for (const scheme of ['light', 'dark']) {
  for (const [sizeName, viewport] of Object.entries(sizes)) {
    for (const locale of ['en-GB', 'zh-CN']) {
      it(`${scheme}, ${sizeName}, ${locale}`, { timeout: 60000 }, async () => {
        const world = makeWorld({ receivers, settings: { source_kind: 'window' } });
        const { page, context } = await open({ world, colorScheme: scheme, viewport, locale });
        const look = await page.evaluate(() => {
          // relative luminance of a computed rgb() or rgba() colour
          const luminance = (colour) => {
            const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((v) => {
              const c = Number(v) / 255;
              return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const segments = [...document.querySelectorAll('.segments')].filter((group) => group.offsetParent !== null);
          return {
            segments: segments.map((group) => {
              const chosen = group.querySelector('[aria-checked="true"]');
              return {
                track: luminance(getComputedStyle(group).backgroundColor),
                chosen: luminance(getComputedStyle(chosen).backgroundColor),
              };
            }),
            cut: [...document.querySelectorAll('#receiver-list .receiver-pair')]
              .filter((line) => line.scrollWidth > line.clientWidth || line.getBoundingClientRect().right > line.closest('li').getBoundingClientRect().right)
              .map((line) => line.textContent),
          };
        });
        assert.ok(look.segments.length > 0);
        for (const segment of look.segments) {
          assert.ok(segment.chosen > segment.track, `the chosen segment (${segment.chosen}) is not lighter than its track (${segment.track})`);
        }
        assert.deepEqual(look.cut, []);
        await context.close();
      });
    }
  }
}
