'use strict';
// The report page: draws the scan's data (the JSON above) into the page. Every text
// from outside goes in as textContent or as a property, never as markup, and links are
// made only to http, https and ftp addresses.
(() => {
  const ROW = 22;  // px: one row of the tree and of the broken links, as in the style
  const INDENT = 18;  // px a level of the tree
  // Levels indented at most: a site whose links lengthen its addresses ("x/" on every
  // page) goes thousands of levels deep, and its names would be pushed out of view.
  const MOST_INDENTED = 40;
  // A list taller than this is scrolled in proportion: browsers cap an element's height
  // (Firefox near 17.9 million px, 810,000 rows).
  const MOST_HEIGHT = 15e6;
  const OVERSCAN = 8;  // rows drawn beyond the view on either side

  const data = JSON.parse(document.getElementById('quorvel-data').textContent);
  const meta = data.meta;
  const ftp = meta.protocol === 'ftp';
  const errors = data.errors;
  const byId = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  const number = (n) => n.toLocaleString('zh-CN');

  // ---- Links ----

  const LINKABLE = /^(?:https?|ftp):\/\//i;

  // The address as a link goes: the user name kept, without the "***" shown for a
  // password, so that the browser asks for it.
  function withoutPassword(address) {
    const start = address.indexOf('://') + 3;
    const length = address.slice(start).search(/[/?#]/);
    const end = length < 0 ? address.length : start + length;
    const authority = address.slice(start, end);
    const at = authority.lastIndexOf('@');
    if (at < 0 || !authority.slice(0, at).endsWith(':***')) return address;
    const user = authority.slice(0, at - 4);
    return address.slice(0, start) + (user ? user + '@' : '') + authority.slice(at + 1) +
        address.slice(end);
  }

  function hrefOf(shown) {
    if (!LINKABLE.test(shown)) return null;
    if (!ftp) return meta.masked ? withoutPassword(shown) : shown;
    // A walk's paths are names as listed: each part is encoded, so that "#", "?" or "%"
    // in a name stays part of the name.
    if (!shown.startsWith(meta.root)) return null;
    const path = shown.slice(meta.root.length).split('/').map(encodeURIComponent).join('/');
    return (meta.masked ? withoutPassword(meta.root) : meta.root) + path;
  }

  function link(text, address, className) {
    const href = hrefOf(address);
    const node = el(href ? 'a' : 'span', className, text);
    if (href) {
      node.href = href;
      node.target = '_blank';
      node.rel = 'noopener noreferrer';
    }
    node.title = address;
    return node;
  }

  // ---- The head ----

  function duration(seconds) {
    if (seconds < 60) return `${seconds.toFixed(seconds < 10 ? 2 : 1)} 秒`;
    const whole = Math.round(seconds);
    const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, s = whole % 60;
    return (h ? `${h} 小时 ` : '') + `${m} 分 ${s} 秒`;
  }

  function drawHead() {
    document.title = `Quorvel 扫描报告：${meta.start}`;
    const facts = byId('facts');
    const fact = (label, value, key, className) => {
      facts.append(el('dt', '', label));
      const dd = typeof value === 'string' ? el('dd', className, value) : el('dd', className);
      if (typeof value !== 'string') dd.append(value);
      if (key) dd.dataset.count = key;
      facts.append(dd);
    };
    const failed = meta.failed_requests + meta.failures.length;
    fact('起始地址', link(meta.start, meta.start));
    fact('扫描开始', meta.started);
    fact('用时', duration(meta.seconds));
    fact(ftp ? '已请求列目录' : '已请求页面', number(meta.requests), 'requests');
    fact(ftp ? '找到的文件' : '找到的地址', number(meta.entries), 'entries');
    fact('失败', number(failed), 'failures', failed ? 'failed' : '');
    const state = byId('state');
    if (meta.interrupted) {
      state.textContent = `扫描已中断（收到 ${meta.interrupted}）：下面是中断前找到的内容。`;
    } else if (meta.budget_spent) {
      state.textContent = '扫描数据已达上限，没有再跟随新的页面或目录：下面是此前找到的内容。';
    } else {
      state.textContent = '扫描已完成。';
    }
    if (meta.interrupted || meta.budget_spent) state.className = 'stopped';
    for (const line of meta.failures) byId('failures').append(el('li', '', line));
    const legend = byId('legend');
    const sample = (className, text) => {
      const span = el('span', className);
      span.append(el('span', 'name', text));
      legend.append(span);
    };
    if (ftp) {
      sample('dir', '目录（数字为其下的文件数）');
      sample('file', '文件');
    } else {
      sample('dir', '文件夹（数字为其下的地址数）');
      sample('page', '页面（已请求）');
      sample('unrequested', '未请求（图片、脚本、样式表等）');
      sample('failed', '请求失败（附错误）');
    }
    byId('footer').textContent = `由 Quorvel ${meta.version} 生成`;
  }

  // ---- The tree ----
  //
  // Folders are read from the data when first opened; a leaf's name is the beginning of
  // the leaf before it in the same folder and a rest of its own (see cli/html_tree.h).

  const root = {folder: true, raw: data.tree, kids: null, depth: -1, full: '', open: true};

  function kidsOf(folder) {
    if (folder.kids) return folder.kids;
    const raw = folder.raw, kids = new Array(raw.length), depth = folder.depth + 1;
    let last = '';
    for (let i = 0; i < raw.length; i++) {
      const item = raw[i];
      if (typeof item[0] === 'string') {
        kids[i] = {
          folder: true, parent: folder, depth, name: item[0], full: folder.full + item[0],
          raw: item[1], kids: null, count: item[2], state: item.length > 3 ? item[3] : -1,
          error: item[4], open: depth === 0, closed: 0, hit: 0, hits: 0,
        };
      } else {
        last = last.slice(0, item[0]) + item[1];
        kids[i] = {
          folder: false, parent: folder, depth, name: last, full: folder.full + last,
          state: item.length > 2 ? item[2] : 0, error: item[3], hit: 0,
        };
      }
    }
    folder.kids = kids;
    folder.raw = null;
    return kids;
  }

  const isAddress = (node) => !node.folder || node.state >= 0;

  // A search narrows the tree to its hits (generation `search`), their folders open
  // unless closed during this search; otherwise each folder is as the user left it.
  let search = 0;
  let searching = false;
  const isShown = (node) => !searching || node.hit === search;
  const isOpen = (folder) => (searching ? folder.closed !== search : folder.open);
  function setOpen(folder, open) {
    if (searching) {
      folder.closed = open ? 0 : search;
    } else {
      folder.open = open;
    }
  }

  // Appends the rows shown below `folder`, depth first, to `out`.
  function appendShown(out, folder) {
    const stack = [[kidsOf(folder), 0]];
    while (stack.length) {
      const top = stack[stack.length - 1];
      if (top[1] === top[0].length) {
        stack.pop();
        continue;
      }
      const node = top[0][top[1]++];
      if (!isShown(node)) continue;
      out.push(node);
      if (node.folder && isOpen(node)) stack.push([kidsOf(node), 0]);
    }
  }

  // Every folder read so far, or every folder at all when `all` (reading them).
  function eachFolder(all, visit) {
    const stack = [root];
    while (stack.length) {
      const folder = stack.pop();
      if (!folder.kids && !all) continue;
      for (const node of kidsOf(folder)) {
        if (node.folder) {
          visit(node);
          stack.push(node);
        }
      }
    }
  }

  let rows = [];

  function drawTreeRow(i) {
    const node = rows[i];
    const row = el('div', 'row');
    row.setAttribute('role', 'treeitem');
    row.setAttribute('aria-level', String(node.depth + 1));
    row.style.paddingLeft = `${Math.min(node.depth, MOST_INDENTED) * INDENT + 4}px`;
    if (node.folder) {
      const open = isOpen(node);
      row.setAttribute('aria-expanded', String(open));
      const toggle = el('button', 'toggle', open ? '▾' : '▸');
      toggle.type = 'button';
      toggle.title = open ? '折叠' : '展开';
      toggle.setAttribute('aria-label', toggle.title);
      toggle.addEventListener('click', () => flip(node));
      row.append(toggle);
    } else {
      row.append(el('span', 'toggle'));
    }
    if (isAddress(node)) {
      row.append(link(node.name, node.full, 'name'));
    } else {
      const name = el('span', 'name', node.name);
      name.title = node.full;
      name.addEventListener('click', () => flip(node));
      row.append(name);
    }
    if (node.folder) {
      row.classList.add('dir');
      row.append(el('span', 'count',
                    searching ? `${number(node.hits)} / ${number(node.count)}` : number(node.count)));
    }
    if (isAddress(node)) {
      if (ftp) {
        row.classList.add('file');
      } else if (node.state === 0) {
        row.classList.add('unrequested');
        row.append(el('span', 'tag', '未请求'));
      } else if (node.state === 1) {
        row.classList.add('page');
      } else {
        row.classList.add('failed');
        const error = errors[node.error];
        const text = el('span', 'error', error);
        text.title = error;
        row.append(text);
      }
    }
    return row;
  }

  // A list of rows of which only those in view (and a few around) are in the page, so
  // that a folder of any size opens at once and scrolls smoothly.
  class RowList {
    constructor(box, drawRow) {
      this.box = box;
      this.drawRow = drawRow;
      this.count = 0;
      this.drawn = '';
      this.frame = 0;
      this.spacer = el('div');
      this.layer = el('div', 'layer');
      box.append(this.spacer, this.layer);
      box.addEventListener('scroll', () => this.later());
      window.addEventListener('resize', () => this.later());
    }
    later() {
      if (!this.frame) {
        this.frame = requestAnimationFrame(() => {
          this.frame = 0;
          this.draw(false);
        });
      }
    }
    show(count) {
      this.count = count;
      this.spacer.style.height = `${Math.min(count * ROW, MOST_HEIGHT)}px`;
      this.draw(true);
    }
    draw(changed) {
      const view = this.box.clientHeight, top = this.box.scrollTop;
      const height = Math.min(this.count * ROW, MOST_HEIGHT);
      let first, firstTop;
      if (height === this.count * ROW) {
        first = Math.floor(top / ROW);
        firstTop = first * ROW;
      } else {
        const exact = (top / Math.max(1, height - view)) * Math.max(0, this.count - view / ROW);
        first = Math.floor(exact);
        firstTop = top - (exact - first) * ROW;
      }
      const from = Math.max(0, first - OVERSCAN);
      const to = Math.min(this.count, first + Math.ceil(view / ROW) + 1 + OVERSCAN);
      const key = `${from}:${to}`;
      if (!changed && key === this.drawn) return;
      this.drawn = key;
      this.layer.style.transform = `translateY(${firstTop - (first - from) * ROW}px)`;
      const rowsDrawn = document.createDocumentFragment();
      for (let i = from; i < to; i++) rowsDrawn.append(this.drawRow(i));
      this.layer.replaceChildren(rowsDrawn);
    }
  }

  const treeList = new RowList(byId('tree'), drawTreeRow);

  function showTree() {
    rows = [];
    appendShown(rows, root);
    treeList.show(rows.length);
  }

  // Opens or closes one folder: its rows go into the list or out of it.
  function flip(folder) {
    const open = !isOpen(folder);
    setOpen(folder, open);
    const at = rows.indexOf(folder);
    if (at < 0) return;
    if (open) {
      const added = [];
      appendShown(added, folder);
      rows = rows.slice(0, at + 1).concat(added, rows.slice(at + 1));
    } else {
      let end = at + 1;
      while (end < rows.length && rows[end].depth > folder.depth) end++;
      rows.splice(at + 1, end - at - 1);
    }
    treeList.show(rows.length);
  }

  // The one control that opens or closes every folder (closing leaves the first level).
  const toggleAll = byId('toggle-all');
  const allOpen = {normal: false, search: true};
  const mode = () => (searching ? 'search' : 'normal');
  function labelToggleAll() {
    toggleAll.textContent = allOpen[mode()] ? '全部折叠' : '全部展开';
  }
  toggleAll.addEventListener('click', () => {
    const open = !allOpen[mode()];
    allOpen[mode()] = open;
    eachFolder(open && !searching, (folder) => setOpen(folder, open || folder.depth === 0));
    labelToggleAll();
    showTree();
  });

  // ---- The search ----

  // Every address, its node and its text in lower case, in the tree's order: made a
  // slice at a time once the page is drawn (on the Rust documentation, 233,066
  // addresses, it takes 0.6 s), or at once by a search that comes first.
  const index = {nodes: [], texts: [], folders: [root], done: false};

  function growIndex(until) {
    const {nodes, texts, folders} = index;
    while (folders.length && performance.now() < until) {
      const folder = folders.pop();
      const kids = kidsOf(folder);
      for (let i = kids.length - 1; i >= 0; i--) {
        if (kids[i].folder) folders.push(kids[i]);
      }
      for (const node of kids) {
        if (isAddress(node)) {
          nodes.push(node);
          texts.push(node.full.toLowerCase());
        }
      }
    }
    index.done = !folders.length;
  }

  function growIndexWhenIdle() {
    growIndex(performance.now() + 12);
    if (!index.done) setTimeout(growIndexWhenIdle, 0);
  }

  const searchBox = byId('search');
  const searchState = byId('search-state');
  function runSearch() {
    const wanted = searchBox.value.trim();
    const text = wanted.toLowerCase();
    if (!text) {
      searching = false;
      searchState.textContent = '';
    } else {
      growIndex(Infinity);
      searching = true;
      search++;
      let hits = 0;
      for (let i = 0; i < index.texts.length; i++) {
        if (!index.texts[i].includes(text)) continue;
        hits++;
        for (let node = index.nodes[i]; node !== root; node = node.parent) {
          if (node.hit !== search) {
            node.hit = search;
            node.hits = 0;
          }
          node.hits++;
        }
      }
      allOpen.search = true;
      searchState.textContent =
          hits ? `找到 ${number(hits)} 个地址` : `没有包含“${wanted}”的地址`;
    }
    labelToggleAll();
    byId('tree').scrollTop = 0;
    showTree();
  }
  let searchTimer = 0;
  searchBox.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(runSearch, 120);
  });

  // ---- Broken links, by the page that holds them ----

  const brokenRows = [];
  for (const [group, entries] of data.broken) {
    brokenRows.push({group, count: entries.length});
    for (const [address, error] of entries) brokenRows.push({address, error});
  }

  function drawBrokenRow(i) {
    const item = brokenRows[i];
    if (item.address === undefined) {
      const row = el('div', 'row group');
      if (item.group === null) {
        row.append(el('span', 'group-name', ftp ? '起始目录' : '起始地址'));
      } else {
        row.append(el('span', 'label', ftp ? '上级目录' : '所在页面'));
        row.append(link(item.group, item.group, 'group-name'));
      }
      row.append(el('span', 'count', number(item.count)));
      return row;
    }
    const row = el('div', 'row entry failed');
    row.append(link(item.address, item.address, 'name'));
    const text = el('span', 'error', errors[item.error]);
    text.title = errors[item.error];
    row.append(text);
    return row;
  }

  function drawBroken() {
    if (ftp) {
      byId('broken-title').textContent = '列目录失败（按上级目录）';
      byId('broken-none').textContent = meta.requests ? '所有目录都已列出。' : '没有列出任何目录。';
    }
    if (!brokenRows.length) {
      byId('broken').hidden = true;
      byId('broken-none').hidden = false;
      return;
    }
    new RowList(byId('broken'), drawBrokenRow).show(brokenRows.length);
  }

  drawHead();
  if (!data.tree.length) {
    byId('tree').hidden = true;
    byId('tree-none').hidden = false;
  }
  showTree();
  drawBroken();
  // Once the first level has been drawn: what tests and the benchmark wait for.
  requestAnimationFrame(() => setTimeout(() => {
    window.quorvelDrawn = performance.now();
    document.documentElement.dataset.drawn = 'true';
    growIndexWhenIdle();
  }, 0));
})();
