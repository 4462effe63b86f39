import { configure } from "@testing-library/preact";

// The tests wait for what the page shows, never for a fixed time: findBy* and
// waitFor return as soon as it is there. On a busy machine a first render can
// take seconds, so they look for up to 30 s before failing.
configure({ asyncUtilTimeout: 30_000 });
