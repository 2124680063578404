# The app suite starts the built free and lite programs on a home reached through a link.
add_dependencies(test_app brask-tolva-free brask-tolva-lite)
