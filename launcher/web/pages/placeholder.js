// A page that has nothing to show yet.
import { t } from '../lib/i18n.js';
import { h } from '../ui/dom.js';
import { icon } from '../ui/icons.js';

export function placeholder(name, iconName, extra = {}) {
  return {
    icon: iconName,
    redraw: 'fresh',
    render({ root }) {
      root.replaceChildren(
        h('h1', { text: t(name) }),
        h('div', { class: 'card empty' }, icon(iconName, 'ic-lg'), h('p', { class: 'dim', text: t('nothingYet') })));
    },
    ...extra,
  };
}
