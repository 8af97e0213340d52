// A stand-in page for building the window before the real page is part of the build.
"use strict";
window.tovimar.version().then((version) => {
  document.getElementById("state").textContent = "Version " + version;
});
