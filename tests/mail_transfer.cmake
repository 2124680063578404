# The mail transfer's end-to-end tests start the lite program itself, and its test build that reaches the
# fake mail provider.
add_dependencies(test_mail_transfer brask-tolva-lite brask-tolva-lite-loopback-mail)
