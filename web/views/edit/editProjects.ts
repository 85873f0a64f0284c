// The editor's calls of the edit-project and diagnosis commands. In a browser each rejects with the
// desktop-only error of its feature ("editProject", or "trim" for the diagnosis).
import {
  deleteEditProjectCommand,
  diagnoseClipCommand,
  listEditProjectsCommand,
  loadEditProjectCommand,
  saveEditProjectCommand,
  type ClipDiagnosis,
  type EditProjectEntry,
} from '../../desktop/commands';

export type { ClipDiagnosis, EditProjectEntry };

/** Saves the project file; answers its path. */
export const saveEditProject = (root: string, name: string, content: string): Promise<string> =>
  saveEditProjectCommand(root, name, content);

/** The project's text, or null when the file is not there. */
export const loadEditProject = (root: string, name: string): Promise<string | null> =>
  loadEditProjectCommand(root, name);

export const listEditProjects = (root: string): Promise<EditProjectEntry[]> => listEditProjectsCommand(root);

export const deleteEditProject = (root: string, name: string): Promise<null> =>
  deleteEditProjectCommand(root, name);

/** Measures one local video file. */
export const diagnoseClip = (path: string): Promise<ClipDiagnosis> => diagnoseClipCommand(path);
