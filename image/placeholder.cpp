namespace zelpro {}
