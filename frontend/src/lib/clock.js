// A once-a-second tick that rests while the window is hidden (the program
// sits in the tray most of the day) and ticks at once when it shows again.

/** Calls tick every second while the page is visible; returns the stop function. */
export function everySecondWhileShown(tick) {
  const timer = setInterval(() => {
    if (!document.hidden) tick();
  }, 1000);
  const onVisibility = () => {
    if (!document.hidden) tick();
  };
  document.addEventListener('visibilitychange', onVisibility);
  return () => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}
