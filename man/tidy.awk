# SPDX-License-Identifier: MIT
# scdoc puts a paragraph break around every heading and at the end of every
# indented block, where mandoc's lint rightly finds no paragraph to break.
# Drop the breaks next to headings and other breaks, and move the one that
# ends an indented block after it, where it separates the block from the
# next term.
{ line[NR] = $0 }
function isbreak(l) { return l ~ /^\.(SH|P|RE)( |$)/ }
END {
  for (i = 1; i <= NR; i++) {
    if (line[i] != ".P") {
      print line[i]
      continue
    }
    if (line[i + 1] == ".RE") {
      print ".RE"
      i++
      if (i < NR && !isbreak(line[i + 1])) print ".P"
      continue
    }
    if (line[i - 1] ~ /^\.(SH|TH) / || isbreak(line[i + 1]) || i == NR) continue
    print line[i]
  }
}
