// The maker's web pages the desktop window links to. Every outside address
// the pages open is here, so an installation changes them in one place.
export const settings = {
  homeURL: 'https://kalvesta.example/',
  signUpURL: 'https://kalvesta.example/signup',
  passwordResetURL: 'https://kalvesta.example/password-reset',
  helpURL: 'https://kalvesta.example/help',
};
