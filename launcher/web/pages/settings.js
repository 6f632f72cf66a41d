import { placeholder } from './placeholder.js';

export default placeholder('settings', 'settings', {
  wide: (tab) => tab === 'catalog',
  fast: (tab) => tab === 'catalog',
});
