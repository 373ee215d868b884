# Writes the desktop entry from its template with Exec naming `exec` in the form the desktop entry
# format reads back (GLib's key file reader among others): quoted as Exec asks, where inside double
# quotes a double quote, backtick, dollar sign and backslash each take a backslash; then escaped as
# every string value is, each backslash doubled (so a dollar sign is written "\\$" and a backslash
# "\\\\").
function(node_write_desktop_entry template out exec)
  string(REPLACE "\\" "\\\\" quoted "${exec}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  # The string value's own escaping comes on top of the quoting.
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  # A percent sign is a field code in Exec; a literal one is doubled.
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(NODE_EXEC_QUOTED "\"${quoted}\"")
  configure_file("${template}" "${out}" @ONLY)
endfunction()
