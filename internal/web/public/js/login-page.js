// The login page: the shell's theme and language, and the link to the
// platform's sign-in.
import { loadUserInfo, startPage } from './shell.js';

// Signed out, the user box finds no user and changes nothing.
startPage(loadUserInfo);
