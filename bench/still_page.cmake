# The page as it stands with its waiting dot still: the idle benchmark's reference.
#   cmake -DSRC=<ui folder> -DDST=<folder to make> -P still_page.cmake
file(REMOVE_RECURSE ${DST})
file(COPY ${SRC}/ DESTINATION ${DST})
file(APPEND ${DST}/styles.css "\n.dot.wait { animation: none; }\n")
