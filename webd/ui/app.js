// The page's entry: everything else is an ES module under /ui/.
import { start } from '/ui/shell.js';

start(document.getElementById('app'));
