#include "modules/orvakhttp/fileserver/browse.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

// The listing page. Every name and path from the listing goes through
// `html` (and `pathEscape` inside URLs); the page's own styles and script
// carry a fresh nonce that the Content-Security-Policy header names.
constexpr std::string_view kBrowseTemplate = R"TPL({{- $enableCsp := true -}}
{{- $nonce := uuidv4 -}}
{{- if $enableCsp -}}
{{- .RespHeader.Set "Content-Security-Policy" (printf "default-src 'none'; img-src 'self'; object-src 'none'; base-uri 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; frame-ancestors 'self'; form-action 'self';" $nonce $nonce) -}}
{{- end -}}
{{- define "icon" -}}
{{- if .IsDir -}}
{{- if .IsSymlink -}}
<svg class="icon folder" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M10 13h5m-2-2 2 2-2 2"/></svg>
{{- else -}}
<svg class="icon folder" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>
{{- end -}}
{{- else if or (eq .Name "LICENSE") (eq .Name "README") -}}
<svg class="icon license" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h9l4 4v14H6z"/><circle cx="12" cy="13" r="3"/><path d="M10.5 15.5 9.5 20l2.5-1.5 2.5 1.5-1-4.5"/></svg>
{{- else if .HasExt ".jpg" ".jpeg" ".png" ".gif" ".webp" ".avif" ".svg" ".bmp" ".ico" ".tif" ".tiff" ".heic" -}}
{{- if eq .Tpl.Layout "grid" -}}
<img loading="lazy" src="{{html (pathEscape .Name)}}" alt="">
{{- else -}}
<svg class="icon image" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="m21 17-5-5-9 8"/></svg>
{{- end -}}
{{- else if .HasExt ".mp4" ".mkv" ".webm" ".mov" ".avi" ".wmv" ".m4v" ".mpg" ".mpeg" -}}
<svg class="icon video" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="5" width="14" height="14" rx="2"/><path d="m17 10 4-3v10l-4-3"/></svg>
{{- else if .HasExt ".mp3" ".ogg" ".oga" ".opus" ".flac" ".wav" ".m4a" ".aac" -}}
<svg class="icon audio" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 18V6l10-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="16.5" cy="16" r="2.5"/></svg>
{{- else if .HasExt ".pdf" -}}
<svg class="icon pdf" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h9l4 4v14H6z"/><path d="M9 15h6M9 11h6"/></svg>
{{- else if .HasExt ".csv" ".tsv" ".xls" ".xlsx" ".ods" -}}
<svg class="icon sheet" viewBox="0 0 24 24" aria-hidden="true"><rect x="4" y="4" width="16" height="16" rx="1"/><path d="M4 10h16M4 15h16M10 4v16"/></svg>
{{- else if .HasExt ".ppt" ".pptx" ".odp" ".key" -}}
<svg class="icon slides" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="4" width="18" height="12" rx="1"/><path d="M12 16v4m-4 0h8"/></svg>
{{- else if .HasExt ".txt" ".doc" ".docx" ".odt" ".rtf" ".md" ".markdown" ".rst" -}}
<svg class="icon text" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h9l4 4v14H6z"/><path d="M9 9h4M9 13h6M9 17h6"/></svg>
{{- else if .HasExt ".zip" ".tar" ".gz" ".tgz" ".bz2" ".xz" ".zst" ".7z" ".rar" ".deb" ".rpm" ".iso" ".img" ".dmg" -}}
<svg class="icon archive" viewBox="0 0 24 24" aria-hidden="true"><rect x="4" y="3" width="16" height="18" rx="1"/><path d="M12 3v2m0 2v2m0 2v2m-2 2h4v4h-4z"/></svg>
{{- else if .HasExt ".exe" ".msi" ".apk" ".appimage" ".bin" ".run" -}}
<svg class="icon exec" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="m7 10 3 2-3 2m5 0h4"/></svg>
{{- else if .HasExt ".sh" ".bash" ".zsh" ".fish" ".ps1" ".bat" ".cmd" ".py" ".rb" ".pl" ".php" ".lua" ".js" ".mjs" ".ts" ".tsx" ".jsx" ".go" ".rs" ".c" ".h" ".cc" ".cpp" ".hpp" ".java" ".kt" ".swift" ".cs" ".html" ".htm" ".xml" ".css" ".scss" ".json" ".yaml" ".yml" ".toml" ".sql" ".ini" ".conf" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h9l4 4v14H6z"/><path d="m10 12-2 2 2 2m4-4 2 2-2 2"/></svg>
{{- else if .HasExt ".ttf" ".otf" ".woff" ".woff2" ".eot" -}}
<svg class="icon font" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 20 11 4h2l6 16M8 14h8"/></svg>
{{- else if .HasExt ".db" ".sqlite" ".sqlite3" ".mdb" -}}
<svg class="icon db" viewBox="0 0 24 24" aria-hidden="true"><ellipse cx="12" cy="6" rx="7" ry="3"/><path d="M5 6v12c0 1.7 3.1 3 7 3s7-1.3 7-3V6M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3"/></svg>
{{- else if .HasExt ".eml" ".msg" ".mbox" -}}
<svg class="icon mail" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3 7 9 6 9-6"/></svg>
{{- else if .HasExt ".crt" ".cer" ".pem" ".der" ".p7b" ".csr" -}}
<svg class="icon cert" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="4" width="18" height="13" rx="1"/><circle cx="16" cy="14" r="3"/><path d="M7 8h7M7 11h4m7 5 1 5-3-1.5-3 1.5 1-5"/></svg>
{{- else if .HasExt ".key" ".pub" ".gpg" ".asc" ".p12" ".pfx" -}}
<svg class="icon key" viewBox="0 0 24 24" aria-hidden="true"><circle cx="8" cy="15" r="4"/><path d="m11 12 8-8m-3 3 2 2m-4 0 2 2"/></svg>
{{- else -}}
<svg class="icon file" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h9l4 4v14H6z"/><path d="M15 3v4h4"/></svg>
{{- end -}}
{{- end -}}
{{- define "sortlink" -}}
?sort={{.field}}&amp;order={{.order}}{{if ne .limit 0}}&amp;limit={{.limit}}{{end}}{{if ne .offset 0}}&amp;offset={{.offset}}{{end}}
{{- end -}}
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{{html .Name}}</title>
<link rel="canonical" href="{{html .Path}}/">
<style nonce="{{$nonce}}">
:root { --bg: #fff; --fg: #1d2330; --muted: #687083; --line: #e3e6ec; --accent: #2c6bd9; --bar: #d6e4fb; }
@media (prefers-color-scheme: dark) { :root { --bg: #15181e; --fg: #e3e7ef; --muted: #9aa3b5; --line: #2a2f39; --accent: #7aa7f5; --bar: #243756; } }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
header, main, footer { max-width: 1100px; margin: 0 auto; padding: 0 20px; }
header h1 { font-size: 22px; font-weight: 600; margin: 28px 0 6px; word-break: break-all; }
.meta { color: var(--muted); display: flex; flex-wrap: wrap; gap: 16px; align-items: center; margin: 10px 0 18px; }
.meta .layout a { margin-left: 8px; }
.meta .layout a.current { color: var(--fg); font-weight: 600; }
#filter { margin-left: auto; padding: 6px 10px; border: 1px solid var(--line); border-radius: 6px; background: var(--bg); color: var(--fg); min-width: 220px; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 7px 8px; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { color: var(--muted); font-weight: 500; white-space: nowrap; }
td.size, th.size { text-align: right; white-space: nowrap; position: relative; width: 140px; }
td.time, th.time { white-space: nowrap; width: 230px; }
.sizebar { position: absolute; right: 0; top: 20%; height: 60%; background: var(--bar); border-radius: 3px; z-index: 0; }
td.size span { position: relative; z-index: 1; }
.icon { width: 20px; height: 20px; fill: none; stroke: currentColor; stroke-width: 1.6; stroke-linecap: round; stroke-linejoin: round; vertical-align: -4px; margin-right: 8px; color: var(--muted); }
.icon.folder { color: var(--accent); }
.name { word-break: break-all; }
.symlink { color: var(--muted); }
footer { color: var(--muted); padding: 30px 20px; font-size: 13px; }
</style>
{{- if eq .Layout "grid"}}
<style nonce="{{$nonce}}">
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 14px; }
.grid .entry { display: flex; flex-direction: column; align-items: center; padding: 12px 8px; border: 1px solid var(--line); border-radius: 8px; text-align: center; color: var(--fg); }
.grid .entry .icon { width: 48px; height: 48px; margin: 0 0 8px; }
.grid .entry img { width: 100%; height: 100px; object-fit: cover; border-radius: 4px; margin-bottom: 8px; }
.grid .entry .name { font-size: 13px; }
.grid .entry .size { color: var(--muted); font-size: 12px; }
.sorting button { border: 1px solid var(--line); background: var(--bg); color: var(--fg); border-radius: 6px; padding: 4px 10px; cursor: pointer; }
</style>
{{- end}}
</head>
<body>
<header>
<h1>
{{- range $i, $c := .Breadcrumbs -}}
<a href="{{html $c.Link}}">{{html $c.Text}}</a>{{if ne $i 0}}/{{end}}
{{- end -}}
</h1>
<div class="meta">
<span>{{.NumDirs}} {{if eq .NumDirs 1}}directory{{else}}directories{{end}}, {{.NumFiles}} {{if eq .NumFiles 1}}file{{else}}files{{end}}, {{.HumanTotalFileSize}} total{{if ne .Limit 0}} (of which only {{.Limit}} are displayed){{end}}</span>
<span class="layout">Layout:
<a href="?layout=list" class="{{if ne .Layout "grid"}}current{{end}}" data-layout="list">List</a>
<a href="?layout=grid" class="{{if eq .Layout "grid"}}current{{end}}" data-layout="grid">Grid</a>
</span>
{{- if eq .Layout "grid"}}
<span class="sorting">
<button type="button" data-sort="name">Name</button>
<button type="button" data-sort="size">Size</button>
<button type="button" data-sort="time">Time</button>
<button type="button" data-toggle-order="{{if eq .Order "desc"}}asc{{else}}desc{{end}}">{{if eq .Order "desc"}}&darr;{{else}}&uarr;{{end}}</button>
</span>
{{- end}}
<input type="search" id="filter" placeholder="Search" aria-label="Search">
</div>
</header>
<main>
{{- if eq .Layout "grid"}}
<div class="grid">
{{- range .Items}}
<a class="entry" href="{{html .URL}}" title="{{html (.HumanModTime "2006-01-02 15:04:05 UTC")}}" data-name="{{html .Name}}">
{{template "icon" .}}
<span class="name">{{html .Name}}</span>
<span class="size">{{if .IsDir}}&mdash;{{else}}{{.HumanSize}}{{end}}</span>
</a>
{{- end}}
</div>
{{- else}}
{{- $limit := .Limit}}{{$offset := .Offset}}
{{- $nameOrder := "asc"}}{{if and (eq .Sort "name") (ne .Order "desc")}}{{$nameOrder = "desc"}}{{end}}
{{- $sizeOrder := "asc"}}{{if and (eq .Sort "size") (ne .Order "desc")}}{{$sizeOrder = "desc"}}{{end}}
{{- $timeOrder := "asc"}}{{if and (eq .Sort "time") (ne .Order "desc")}}{{$timeOrder = "desc"}}{{end}}
{{- $dirFirstOrder := "asc"}}{{if and (eq .Sort "namedirfirst") (ne .Order "desc")}}{{$dirFirstOrder = "desc"}}{{end}}
<table>
<thead>
<tr>
<th><a href="{{template "sortlink" (dict "field" "namedirfirst" "order" $dirFirstOrder "limit" $limit "offset" $offset)}}" title="Folders first">&#8645;</a>
<a href="{{template "sortlink" (dict "field" "name" "order" $nameOrder "limit" $limit "offset" $offset)}}">Name</a></th>
<th class="size"><a href="{{template "sortlink" (dict "field" "size" "order" $sizeOrder "limit" $limit "offset" $offset)}}">Size</a></th>
<th class="time"><a href="{{template "sortlink" (dict "field" "time" "order" $timeOrder "limit" $limit "offset" $offset)}}">Modified</a></th>
</tr>
</thead>
<tbody>
{{- if .CanGoUp}}
<tr><td colspan="3"><a href=".."><svg class="icon folder" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 19V5m-6 6 6-6 6 6"/></svg>Up</a></td></tr>
{{- end}}
{{- range .Items}}
<tr class="file" data-name="{{html .Name}}">
<td><a href="{{html .URL}}">{{template "icon" .}}<span class="name">{{html .Name}}</span></a>{{if .SymlinkPath}} <span class="symlink">&rarr; {{html .SymlinkPath}}</span>{{end}}</td>
{{- if .IsDir}}
<td class="size">&mdash;</td>
{{- else}}
<td class="size" data-size="{{.Size}}"><div class="sizebar"></div><span>{{if .IsSymlink}}&rarr; {{end}}{{.HumanSize}}</span></td>
{{- end}}
<td class="time"><time datetime="{{.HumanModTime "2006-01-02T15:04:05Z"}}">{{.HumanModTime "01/02/2006 03:04:05 PM -07:00"}}</time></td>
</tr>
{{- end}}
</tbody>
</table>
{{- end}}
</main>
<footer>Served with <a href="https://orvak.dev" rel="noopener noreferrer">Orvak</a></footer>
<script nonce="{{$nonce}}">
(function () {
  const params = new URLSearchParams(window.location.search);
  const filter = document.getElementById("filter");
  const entries = Array.from(document.querySelectorAll("[data-name]"));
  function applyFilter() {
    const q = filter.value.toLowerCase();
    for (const e of entries) e.style.display = e.dataset.name.toLowerCase().includes(q) ? "" : "none";
  }
  filter.value = params.get("filter") || "";
  filter.addEventListener("input", applyFilter);
  applyFilter();
  filter.focus();

  const sizes = Array.from(document.querySelectorAll("td[data-size]"));
  const largest = Math.max(1, ...sizes.map((td) => Number(td.dataset.size)));
  for (const td of sizes) {
    const bar = td.querySelector(".sizebar");
    if (bar) bar.style.width = (100 * Number(td.dataset.size) / largest).toFixed(2) + "%";
  }

  function go(changes) {
    const next = new URLSearchParams(window.location.search);
    for (const [k, v] of Object.entries(changes)) next.set(k, v);
    window.location.search = next.toString();
  }
  for (const a of document.querySelectorAll("a[data-layout]")) {
    a.addEventListener("click", (ev) => { ev.preventDefault(); go({ layout: a.dataset.layout }); });
  }
  for (const b of document.querySelectorAll("button[data-sort]")) {
    b.addEventListener("click", () => go({ sort: b.dataset.sort }));
  }
  for (const b of document.querySelectorAll("button[data-toggle-order]")) {
    b.addEventListener("click", () => go({ order: b.dataset.toggleOrder }));
  }

  for (const t of document.querySelectorAll("time[datetime]")) {
    const d = new Date(t.getAttribute("datetime"));
    if (!isNaN(d)) t.textContent = d.toLocaleString();
  }
})();
</script>
</body>
</html>
)TPL";

}  // namespace

std::string_view BrowseTemplate() { return kBrowseTemplate; }

}  // namespace orvak::modules::orvakhttp::fileserver
