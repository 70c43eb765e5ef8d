// templates.h - the console's page templates (mustache) and its style
// sheet, compiled into the program so that the console serves everything
// itself. {{name}} is escaped for HTML; {{{name}}} is used only for parts
// the console built itself (a rendered page body, the chart).
#pragma once

namespace kd::console::templates {

// Holds the console's HTML as mustache text, with one frame around every page and one template for
// each page's content. A page is rendered first and its result goes into this frame as `body`,
// unescaped, so every visitor-supplied value must already have been escaped by the page's own
// template. Sections choose what appears, and a name not found in a list's row is looked up in the
// data around it, which is how one `token` serves the forms of all rows. Field names, element ids
// and CSS classes are shared with the handlers, scripts and style sheet that use them, so they
// change together.
inline constexpr char kLayout[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{title}} - Keldor console</title>
<link rel="stylesheet" href="/static/console.css">
</head>
<body>
<header>
<span class="brand">Keldor console</span>
{{#logged_in}}
<nav>
<a href="/" id="nav-overview">Overview</a>
<a href="/log" id="nav-log">Virus log</a>
<a href="/quarantine" id="nav-quarantine">Quarantine</a>
<a href="/settings" id="nav-settings">Settings</a>
</nav>
<form method="post" action="/logout" class="logout">
<input type="hidden" name="token" value="{{token}}">
<button type="submit" id="logout">Log out {{user}}</button>
</form>
{{/logged_in}}
</header>
<main>
<h1>{{title}}</h1>
{{#notice}}<p class="notice" id="notice">{{notice}}</p>{{/notice}}
{{#error}}<p class="error" id="error">{{error}}</p>{{/error}}
{{{body}}}
</main>
</body>
</html>
)";

// The token here belongs to the visitor's session, since nobody is logged in yet. The name is
// filled in again from `user` when the form is shown once more; the password field has no value,
// so a typed password is never sent back in a page. `no_account` adds its hint below the form,
// which stays in place.
inline constexpr char kLogin[] = R"(<form method="post" action="/login" class="login">
<input type="hidden" name="token" value="{{token}}">
<label>Name <input type="text" name="user" id="user" autocomplete="username" value="{{user}}"></label>
<label>Password <input type="password" name="password" id="password" autocomplete="current-password"></label>
<button type="submit" id="login">Log in</button>
</form>
{{#no_account}}<p class="error">No administrator account is set: run <code>nsf console password</code> on the server.</p>{{/no_account}}
)";

// `pattern` is used as a section and as its inverse, so exactly one of the two paragraphs with id
// "pattern" is rendered. In the counts table `key` builds the cell ids: a key of "x" gives today-x
// and week-x, so keys must be unique and fit for an id. The chart is inserted unescaped, so any
// text inside it has to be escaped where the chart is built.
inline constexpr char kOverview[] = R"(<section>
<h2>Tasks</h2>
<table id="tasks">
<tr><th>Task</th><th>Process</th><th>Status</th></tr>
{{#tasks}}<tr><td>{{name}}</td><td>{{pid}}</td><td>{{status}}</td></tr>{{/tasks}}
</table>
</section>
<section>
<h2>Patterns</h2>
{{#pattern}}<p id="pattern">Pattern version <b>{{version}}</b> ({{file}}), file from {{modified}}, {{age}} old.</p>{{/pattern}}
{{^pattern}}<p id="pattern" class="error">No pattern file in the data directory.</p>{{/pattern}}
</section>
<section>
<h2>Mail</h2>
<p id="held">Held mail waiting in mail.box: <b>{{held}}</b> of {{mailbox}} mails there.</p>
<table id="counts">
<tr><th></th><th>Today</th><th>This week</th></tr>
{{#counts}}<tr><th>{{label}}</th><td class="num" id="today-{{key}}">{{today}}</td><td class="num" id="week-{{key}}">{{week}}</td></tr>{{/counts}}
</table>
<p class="hint">Mails scanned: the mails the mail task has handled and released, as it counts them (mailstats.bin in the data directory). Findings and what was done with them come from the virus log.</p>
</section>
<section>
<h2>Findings per hour, last 24 hours</h2>
{{{chart}}}
</section>
)";

// The filter is sent by GET, so it stays in the address and can be carried from page to page.
// `query` holds that filter already URL-encoded and without a page number, because the pager
// appends `page` itself. `file`, `virus` and others name both a filter field and a column: each
// entry must set its own, even when empty, or mustache would show the filter's text in that row.
// "Newer" leads to the previous page, so page 1 holds the latest entries.
inline constexpr char kLog[] = R"(<form method="get" action="/log" class="filter">
<label>From <input type="text" name="from" value="{{from}}" placeholder="YYYY-MM-DD [HH:MM]"></label>
<label>To <input type="text" name="to" value="{{to}}" placeholder="YYYY-MM-DD [HH:MM]"></label>
<label>Virus <input type="text" name="virus" value="{{virus}}"></label>
<label>File <input type="text" name="file" value="{{file}}"></label>
<label>Action <select name="action">
{{#actions}}<option value="{{value}}"{{#selected}} selected{{/selected}}>{{label}}</option>{{/actions}}
</select></label>
<label>Database <input type="text" name="db" value="{{db}}"></label>
<button type="submit" id="filter">Show</button>
</form>
<p>{{total}} entries{{#filtered}} match{{/filtered}}; page {{page}} of {{pages}}.</p>
<table id="log">
<tr><th>Time</th><th>File</th><th>Virus</th><th>Action</th><th>Sender / database</th><th>Recipients</th></tr>
{{#entries}}<tr><td><a href="/log/entry?id={{id}}">{{when}}</a></td><td class="file">{{file}}</td><td>{{virus}}</td><td>{{action}}</td><td>{{origin}}</td><td>{{recipients}}</td></tr>
{{/entries}}
</table>
<p class="pager">{{#prev}}<a href="/log?{{query}}&amp;page={{prev}}" id="prev">Newer</a>{{/prev}} {{#next}}<a href="/log?{{query}}&amp;page={{next}}" id="next">Older</a>{{/next}}</p>
)";

// `has_copy` picks between the copy's items and the note that none was kept; `copy_error` is read
// only in the second case, so an error set together with `has_copy` would not be seen.
// `copy_files` encloses the `files` list so that the paragraph and its label are written once, not
// per attachment, and {{.}} stands for the current name.
inline constexpr char kEntry[] = R"(<table id="entry">
{{#fields}}<tr><th>{{label}}</th><td>{{value}}</td></tr>
{{/fields}}
</table>
{{#has_copy}}
<h2>Copy of the infected document ({{copy}})</h2>
{{#copy_files}}<p>Attachments of the copy: {{#files}}<span class="file">{{.}}</span> {{/files}}</p>{{/copy_files}}
<table id="copy">
<tr><th>Item</th><th>Type</th><th>Value</th></tr>
{{#items}}<tr><td>{{name}}</td><td>{{type}}</td><td class="value">{{text}}</td></tr>
{{/items}}
</table>
{{/has_copy}}
{{^has_copy}}<p id="nocopy">No copy of the infected document was kept{{#copy_error}} ({{copy_error}}){{/copy_error}}.</p>{{/has_copy}}
<p><a href="/log">Back to the virus log</a></p>
)";

// Release is a plain link because it only opens the confirmation page; Delete acts at once, so it
// is a POST with the form token. The same file name is needed in two forms: `url_name` is
// percent-encoded for the link, while the hidden field takes the plain `name`, which the browser
// encodes when it submits. Inside `finding`, `id` is the log entry's. The table head is drawn even
// when there are no files.
inline constexpr char kQuarantine[] = R"(<p>Quarantine directories: {{#dirs}}<code>{{.}}</code> {{/dirs}}</p>
<table id="quarantine">
<tr><th>File</th><th>Size</th><th>Placed</th><th>Finding</th><th></th></tr>
{{#files}}<tr><td class="file">{{name}}</td><td class="num">{{size}}</td><td>{{modified}}</td>
<td>{{#finding}}<a href="/log/entry?id={{id}}">{{virus}}</a> (to {{recipients}}){{/finding}}{{^finding}}no finding found{{/finding}}</td>
<td>
<a href="/quarantine/release?dir={{dir}}&amp;name={{url_name}}" class="release">Release</a>
<form method="post" action="/quarantine/delete" class="inline">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="dir" value="{{dir}}">
<input type="hidden" name="name" value="{{name}}">
<button type="submit" class="delete">Delete</button>
</form>
</td></tr>
{{/files}}
</table>
{{^files}}<p id="empty">The quarantine is empty.</p>{{/files}}
)";

// The form is left out when `recipients_missing` is set, so the page then offers no way to go on.
// `ambiguous` only chooses the reason shown and is read inside that section alone: findings that
// cannot be told apart must set both. `confirm` marks the POST as coming from this page, after the
// administrator has seen the recipients.
inline constexpr char kRelease[] = R"(<p>Release <span class="file" id="release-file">{{name}}</span> ({{size}} bytes) from the quarantine?</p>
{{#finding}}<p>It was found as <b>{{virus}}</b> in a mail from {{sender}}.</p>{{/finding}}
<p>The file is sent as the attachment of a new memo to: <b id="release-to">{{recipients}}</b>.
It is delivered into their mail files as it is, without another scan, and the release is
written into the virus log. The file then leaves the quarantine.</p>
{{#recipients_missing}}<p class="error" id="no-release">{{#ambiguous}}Several findings of this file name for other recipients were logged at about its time: it cannot be told which one it is.{{/ambiguous}}{{^ambiguous}}No recipients are known for this file.{{/ambiguous}} It cannot be released.</p>{{/recipients_missing}}
{{^recipients_missing}}
<form method="post" action="/quarantine/release">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="dir" value="{{dir}}">
<input type="hidden" name="name" value="{{name}}">
<input type="hidden" name="confirm" value="yes">
<button type="submit" id="confirm-release">Release and send</button>
</form>
{{/recipients_missing}}
<p><a href="/quarantine">Back to the quarantine</a></p>
)";

// The schedule's button sends the state wanted (`switch_to`), not a request to toggle, so sending
// it twice or from a stale page leaves the same result. Each settings form is saved by itself and
// names itself in `form`. Its fields are sent with the prefix "f.", so a setting called "token"
// arrives as "f.token" and cannot collide with the hidden fields. `stored` tells a saved value
// from a default that is merely shown.
inline constexpr char kSettings[] = R"(<section>
<h2>Run now</h2>
<form method="post" action="/settings/run" class="inline">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="what" value="dbscan">
<button type="submit" id="run-dbscan">Run a database scan now</button>
</form>
<form method="post" action="/settings/run" class="inline">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="what" value="update">
<button type="submit" id="run-update">Run a pattern update now</button>
</form>
</section>
<section>
<h2>Schedule of programs</h2>
<table id="schedule">
<tr><th>Program</th><th>Arguments</th><th>Days</th><th>Times</th><th>Interval</th><th>Enabled</th><th>Next start</th><th></th></tr>
{{#programs}}<tr><td>{{program}}</td><td>{{arguments}}</td><td>{{days}}</td><td>{{times}}</td><td>{{interval}}</td><td>{{enabled}}</td><td>{{next}}</td>
<td>{{#usable}}<form method="post" action="/settings/program" class="inline">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="id" value="{{id}}">
<input type="hidden" name="enabled" value="{{switch_to}}">
<button type="submit" id="program-{{id}}">{{switch_label}}</button>
</form>{{/usable}}</td></tr>
{{/programs}}
</table>
{{^programs}}<p>No program is scheduled.</p>{{/programs}}
<p class="hint">Programs are added to the schedule and removed with <code>nsf program</code>.</p>
</section>
{{#forms}}
<section>
<h2 id="form-{{form}}">{{form}}</h2>
<p class="hint">{{about}}</p>
<form method="post" action="/settings" class="settings">
<input type="hidden" name="token" value="{{token}}">
<input type="hidden" name="form" value="{{form}}">
<table>
{{#fields}}<tr><th><label for="{{form}}-{{name}}">{{name}}</label></th>
<td><input type="text" name="f.{{name}}" id="{{form}}-{{name}}" value="{{value}}"{{#size}} maxlength="{{size}}"{{/size}}></td>
<td class="hint">{{text}}{{#list}} (a list: entries separated by ;){{/list}}{{^stored}} Not stored: the default applies.{{/stored}}</td></tr>
{{/fields}}
</table>
<button type="submit" id="save-{{form}}">Save {{form}}</button>
</form>
</section>
{{/forms}}
)";

// The class names here are the ones the templates use, and the svg rules reach the chart only
// because it is part of the page itself; loaded as an image it would lose them. `pre-wrap` on
// td.value keeps the line breaks of a document item, and `overflow-wrap` breaks long unspaced text
// that would stretch the table.
inline constexpr char kStyle[] = R"(body { font-family: sans-serif; margin: 0; color: #222; background: #fafafa; }
header { background: #234; color: #fff; padding: 0.5em 1em; display: flex; gap: 1em; align-items: center; }
header a { color: #fff; margin-right: 1em; }
header .brand { font-weight: bold; }
header form.logout { margin-left: auto; }
main { padding: 1em 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
td.num { text-align: right; }
td.value { white-space: pre-wrap; max-width: 60em; overflow-wrap: anywhere; }
.file { font-family: monospace; }
.notice { background: #dfd; padding: 0.5em; }
.error { background: #fdd; padding: 0.5em; }
.hint { color: #666; font-size: 90%; }
form.inline { display: inline; }
form.filter label, form.login label { display: inline-block; margin-right: 1em; }
form.settings input[type=text] { width: 28em; }
svg .bar { fill: #c33; }
svg .axis { stroke: #888; }
svg text { font-size: 10px; fill: #444; }
)";

}  // namespace kd::console::templates
