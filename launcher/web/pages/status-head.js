// The status page's heading and sub-tabs, drawn by both of its tabs.
import { t } from '../lib/i18n.js';
import { h } from '../ui/dom.js';

export function head(tab) {
  return [
    h('h1', { text: t('status') }),
    h('nav', { class: 'subtabs' },
      h('a', { class: ['subtab', tab === '' && 'on'], href: '/_tavro/status', data: { page: 'status', tab: '' }, text: t('stOverview') }),
      h('a', { class: ['subtab', tab === 'gpu' && 'on'], href: '/_tavro/status/gpu', data: { page: 'status', tab: 'gpu' }, text: t('stGpu') })),
  ];
}
