# The UI's fonts come from Debian's font packages and are installed under the file names the
# UI loads (assets/font_data/, not kept in git). A missing source is left for the UI to report.
set(KD_FONT_DIR ${CMAKE_SOURCE_DIR}/assets/font_data)
set(KD_FONTS
  "Arial.ttf=/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
  "Arial-Bold.ttf=/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"
  "Arial-Black.ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
  "uni_sans_heavy.otf=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
  "SpaceMono-Regular.ttf=/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf"
  "SpaceMono-Bold.ttf=/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf"
)
foreach(entry IN LISTS KD_FONTS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 target_name)
  list(GET pair 1 source)
  if(EXISTS "${source}")
    configure_file("${source}" "${KD_FONT_DIR}/${target_name}" COPYONLY)
  else()
    message(WARNING "Font ${source} is missing (install fonts-liberation2 and fonts-dejavu-core)")
  endif()
endforeach()
