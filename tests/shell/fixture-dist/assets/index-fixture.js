// Stand-in for the built UI: shows the product and its version, asked through the bridge.
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'Pelto Suite';
const version = document.createElement('p');
version.id = 'version';
root.append(title, version);
window.__PELTO__.invoke('plugin:app|version').then(
  (value) => {
    version.textContent = value;
    document.body.dataset.ready = '1';
  },
  (error) => {
    version.textContent = String(error);
    document.body.dataset.ready = 'error';
  },
);
