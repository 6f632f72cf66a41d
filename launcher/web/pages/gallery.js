import { placeholder } from './placeholder.js';

export default placeholder('gallery', 'image', { wide: () => true });
