window.__essaiStatique = true;
