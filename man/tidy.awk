# scdoc puts a paragraph break around every heading and before the end of
# every indented block; mandoc's lint rightly calls these empty paragraphs.
# Drop the breaks that start no paragraph of text.
{ line[NR] = $0 }
END {
  for (i = 1; i <= NR; i++) {
    if (line[i] == ".P" && (line[i - 1] ~ /^\.(SH|TH) / || line[i + 1] ~ /^\.(SH|RE|P)( |$)/ || i == NR))
      continue
    print line[i]
  }
}
