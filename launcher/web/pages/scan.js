import { placeholder } from './placeholder.js';

export default placeholder('scan', 'scan');
