// Runs only when scripts of the application pages load; reports whether the inline one ran.
window.__PELTO__.invoke('report', { name: 'csp', inline: window.inlineRan === true });
