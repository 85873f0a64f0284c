// The front end's layers, lowest first; a folder under web/ imports only from the folders below
// it. The page areas under web/views sit side by side on one layer, each its own zone that imports
// no other area; the shell sits above them. Read by the lint rule and by the import map.
export const LAYERS = [
  ['api'],
  ['desktop'],
  ['domain'],
  ['stores'],
  ['archive'],
  ['components', 'composables'],
  ['views'],
  ['shell'],
];
