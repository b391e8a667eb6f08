// Builds static/world.svg, the world map of the geo-blocking page: one <path> per country from
// @svg-maps/world, carrying its two-letter code (data-cc), its German name from
// i18n-iso-countries (data-name) and its continent from countries-list (data-continent).
// Run from the repository root after `npm ci`: node scripts/make-world-svg.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import world from '@svg-maps/world';

const read = (p) => JSON.parse(readFileSync(new URL('../node_modules/' + p, import.meta.url)));
const de = read('i18n-iso-countries/langs/de.json').countries;
const countries = read('countries-list/countries.min.json');
const continentDE = { EU: 'Europa', AS: 'Asien', AF: 'Afrika', NA: 'Nordamerika', SA: 'Südamerika', OC: 'Ozeanien', AN: 'Antarktis' };
const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const version = (p) => read(p + '/package.json').version;

let out = '<?xml version="1.0" encoding="UTF-8"?>\n';
out += '<!--\n';
out += `  World map of the geo-blocking page, made by scripts/make-world-svg.mjs from:\n`;
out += `  - @svg-maps/world ${version('@svg-maps/world')} (country shapes), licence CC BY 4.0\n`;
out += `    (https://creativecommons.org/licenses/by/4.0/), by VictorCazanave / svg-maps, based on\n`;
out += `    the map by Al MacDonald / amcharts; the shapes are unchanged.\n`;
out += `  - i18n-iso-countries ${version('i18n-iso-countries')} (German names), MIT licence, (c) 2016 widdix GmbH\n`;
out += `  - countries-list ${version('countries-list')} (continents), MIT licence, (c) 2014 Annexare Studio\n`;
out += '-->\n';
out += `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${world.viewBox}" aria-label="Weltkarte">\n`;
for (const loc of world.locations) {
  const cc = String(loc.id).toUpperCase();
  if (!/^[A-Z]{2}$/.test(cc)) continue;
  let name = de[cc];
  if (Array.isArray(name)) name = name[0];
  if (!name) name = loc.name;
  const cont = countries[cc] ? continentDE[countries[cc].continent] || 'Andere' : 'Andere';
  out += `<path id="cc-${cc}" data-cc="${cc}" data-name="${esc(name)}" data-continent="${esc(cont)}" d="${esc(loc.path)}"/>\n`;
}
out += '</svg>\n';
writeFileSync(new URL('../static/world.svg', import.meta.url), out);
console.log(`${world.locations.length} shapes`);
