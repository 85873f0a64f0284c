// Pictures served from the front end's public folder.
export const LOGO_URL = '/logo.png';
export const WORDMARK_URL = '/wordmark.svg';
export const POLICE_BADGE_URL = '/police-badge.png';
