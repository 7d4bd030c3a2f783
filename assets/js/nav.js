// The navigation bar that every page shows in its header: one list of the
// application's screens, the current one marked.
(function () {
  'use strict';

  const LINKS = [
    ['/index.html', 'Home'],
    ['/cowork.html', 'Chat'],
    ['/agents.html', 'Agents'],
    ['/skills.html', 'Skills'],
    ['/mcp.html', 'MCP servers'],
    ['/im.html', 'IM channels'],
    ['/tasks.html', 'Scheduled tasks'],
    ['/console.html', 'Console'],
  ];

  function render(nav) {
    let here = window.location.pathname;
    if (here === '/' || here === '') here = '/index.html';
    nav.textContent = '';
    nav.classList.add('app-nav');
    nav.setAttribute('aria-label', 'Screens');
    LINKS.forEach(function (link) {
      const a = document.createElement('a');
      a.href = link[0];
      a.textContent = link[1];
      if (link[0] === here) a.setAttribute('aria-current', 'page');
      nav.append(a);
    });
  }

  document.querySelectorAll('nav.app-nav, nav#app-nav').forEach(render);
})();
