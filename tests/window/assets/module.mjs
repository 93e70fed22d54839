// A module script that imports another module: both must come from the asset table.
import { invoke, listen, Channel } from './vemro-api.js';

window.moduleLoaded = typeof invoke === 'function' && typeof listen === 'function' && typeof Channel === 'function';
