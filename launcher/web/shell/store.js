// What the page keeps until it is reloaded.
export const S = {
  doc: null, // the last state document; null before the first answer
  page: 'chat',
  tab: '',
  chatAddr: '/', // the last chat address (path, query and fragment)
  data: {}, // the shown page's own data, dropped whenever a page is drawn afresh
  viewer: { name: '', id: '', token: '' }, // the chat user, and the sign-in token she was looked up with
  welcomeOpened: false,
  welcomeOpening: false, // the welcome window's models document is on its way
};

// Places where later parts of the application plug in; each may stay null.
export const hooks = {
  welcome: null, // (doc) => opens the welcome window
  viewerOpen: null, // () => whether the gallery viewer is open
  viewerKeys: null, // (keydown event) => the viewer's keys
  closeViewer: null, // () => closes the gallery viewer
  viewerKnown: null, // () => the chat user has become known (after a page that could not tell)
};
