// Page entry.
import "./style.css";
import { start } from "./boot";

start();
