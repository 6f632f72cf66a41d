// The application's own pages by name. A page module's default export:
//   icon             name of its icon in ui/icons.js (the tab's icon)
//   redraw           'always': render runs on every draw of the page (status, settings, scan);
//                    'fresh': only when the page is drawn afresh (gallery)
//   onState          true: render runs again after every state document while shown
//   wide(tab)        true for the 1080-pixel width
//   fast(tab)        true: the state document is polled every 1.5 s while shown
//   render(ctx)      draws into ctx.root; ctx = {root, tab, fresh, data, doc}; ctx.data is the
//                    page's own object, new whenever the page is drawn afresh
//   leave()          optional: the page is no longer shown (stop timers)
import gallery from './gallery.js';
import scan from './scan.js';
import settings from './settings.js';
import status from './status.js';

export const PAGES = { gallery, scan, status, settings };

export const TAB_ICONS = { chat: 'chat', gallery: 'image', scan: 'scan', status: 'status', settings: 'settings' };
