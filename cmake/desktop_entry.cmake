# Writes the desktop entry from its template with Exec naming `exec`, quoted as the desktop entry
# format asks: inside double quotes a double quote, backtick and dollar sign take a backslash, and a
# backslash takes four (the value's own escaping comes first).
function(node_write_desktop_entry template out exec)
  string(REPLACE "\\" "\\\\\\\\" quoted "${exec}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  # A percent sign is a field code in Exec; a literal one is doubled.
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(NODE_EXEC_QUOTED "\"${quoted}\"")
  configure_file("${template}" "${out}" @ONLY)
endfunction()
