// Times for people, one format across the console: local time of day, with
// the date when it is not today; the exact time is on hover.
(function () {
  "use strict";

  function format(date) {
    const now = new Date();
    return date.toDateString() === now.toDateString()
      ? date.toLocaleTimeString()
      : date.toLocaleString();
  }

  // The agent's times carry nanoseconds; Date reads milliseconds.
  function parse(text) {
    return new Date(String(text).replace(/(\.\d{3})\d+/, "$1"));
  }

  // Every <time datetime> under root shown in the format, the given value
  // kept as its title.
  function localize(root) {
    root.querySelectorAll("time[datetime]").forEach((el) => {
      const date = parse(el.getAttribute("datetime"));
      if (isNaN(date)) return;
      el.textContent = format(date);
      el.title = el.getAttribute("datetime");
    });
  }

  window.devplaneTime = { format, parse, localize };
  localize(document);
})();
