import { bootstrap } from './shell/bootstrap';

void bootstrap();
