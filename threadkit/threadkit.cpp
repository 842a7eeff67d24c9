// The pool and the runner interface land here; until then the library only has to exist so that
// the plugins can link against it.
