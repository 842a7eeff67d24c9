# Prints "file:line name lines" for each function body of the C++ sources it reads: a
# brace-matching scan that skips comments, strings and preprocessor lines. A brace block at file,
# namespace or class level whose head has a parenthesis is a function; its lines run from the
# head's first line to the closing brace (lambdas and blocks inside count towards it). Blocks after
# "=", "," or "return" are initialisers.
function flush_head_start() { if (headLine == 0) headLine = FNR }
function open_brace(   kind, name, h, k, parts) {
  if (sp > 0 && (kinds[sp] == "fn" || kinds[sp] == "in" || kinds[sp] == "agg")) {
    kind = (kinds[sp] == "agg") ? "agg" : "in"
  } else if (head ~ /(=|,|return)[ \t]*$/) {
    kind = "agg"
  } else if (head ~ /\(/) {
    kind = "fn"
  } else {
    kind = "ns"
  }
  sp++; kinds[sp] = kind; starts[sp] = (headLine ? headLine : FNR)
  if (kind == "fn") {
    h = head; sub(/\(.*/, "", h); sub(/[ \t]+$/, "", h)
    k = split(h, parts, /[ \t*&]+/); name = parts[k]; names[sp] = name
  }
  head = ""; headLine = 0
}
function close_brace(   len) {
  if (sp == 0) return
  if (kinds[sp] == "fn") {
    len = FNR - starts[sp] + 1
    print FILENAME ":" starts[sp] " " names[sp] " " len
    lastFnStart = starts[sp]; afterFn = 1
  }
  sp--
  head = ""; headLine = 0
}
FNR == 1 { sp = 0; head = ""; headLine = 0; inComment = 0; afterFn = 0 }
{
  line = $0; n = length(line); i = 1
  while (i <= n) {
    c = substr(line, i, 1); c2 = substr(line, i, 2)
    if (inComment) { if (c2 == "*/") { inComment = 0; i += 2 } else i++; continue }
    if (c2 == "//") break
    if (c2 == "/*") { inComment = 1; i += 2; continue }
    if (c == "#" && head ~ /^[ \t]*$/ && substr(line, 1, i - 1) ~ /^[ \t]*$/) break
    if (c == "\"" || c == "'") {
      q = c; i++
      while (i <= n) { d = substr(line, i, 1); if (d == "\\") { i += 2; continue } if (d == q) break; i++ }
      i++; head = head q q; flush_head_start(); continue
    }
    if (afterFn && c !~ /[ \t]/) {
      if (c == "," || c == "{") headLine = lastFnStart
      afterFn = 0
    }
    if (c == "{") { open_brace(); i++; continue }
    if (c == "}") { close_brace(); i++; continue }
    if (c == ";") { if (sp == 0 || kinds[sp] == "ns") { head = ""; headLine = 0 } i++; continue }
    if (c !~ /[ \t]/) flush_head_start()
    head = head c; i++
  }
  head = head " "
}
