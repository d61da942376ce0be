# "trellquind web": included by daemon/cli/CMakeLists.txt after tq_cli is made.
#
# The page's files (page/) are compiled into the binary: embed.cmake writes a
# source file holding each of them and a table of paths and content types,
# again whenever one of them changes. The HTTP server library is loaded at run
# time (microhttpd.cpp); only its header is needed here.
file(GLOB TQ_WEB_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/*)
set(TQ_WEB_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/web_page.cpp)
add_custom_command(
  OUTPUT ${TQ_WEB_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${CMAKE_CURRENT_LIST_DIR}/page -DOUT=${TQ_WEB_PAGE_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${TQ_WEB_PAGE_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the page of trellquind web"
  VERBATIM)
target_sources(tq_cli PRIVATE ${TQ_WEB_PAGE_SOURCE})

pkg_check_modules(LIBMICROHTTPD REQUIRED libmicrohttpd)
target_include_directories(tq_cli PRIVATE ${LIBMICROHTTPD_INCLUDE_DIRS})
target_link_libraries(tq_cli PUBLIC ${CMAKE_DL_LIBS})
