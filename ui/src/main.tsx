import { render } from "preact";
import "./styles.css";
import { AppRoot } from "./AppRoot";

render(<AppRoot />, document.getElementById("root")!);
