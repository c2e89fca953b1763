# Writes RECORD(Name) for every record declared in IN (models/fwd.h) to OUT.
file(STRINGS ${IN} lines REGEX "^struct [A-Za-z0-9_]+;$")
set(out "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^struct ([A-Za-z0-9_]+);$" "RECORD(\\1)\n" entry "${line}")
  string(APPEND out "${entry}")
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
