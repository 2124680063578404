# The mail transfer's end-to-end test starts the lite program itself.
add_dependencies(test_mail_transfer brask-tolva-lite)
