# Writes OUT: a source defining the program's build stamp (year to second).
# Run by the build whenever the program is linked anew.
string(TIMESTAMP _stamp "%Y%m%d%H%M%S")
file(WRITE "${OUT}.tmp" "extern const char kTollgateBuildStamp[] = \"${_stamp}\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
